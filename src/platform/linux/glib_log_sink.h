#pragma once
// The log's lines as GLib structured log records: to the journal when there is one, else through
// the sink given as fallback (standard error). Each field also goes to the journal on its own, as
// MORVO_<NAME>, so `journalctl MORVO_EVENT=…` finds a kind of line.
#include "base/log.h"

#include <glib.h>

#include <memory>
#include <string>

namespace morvo {

class GlibLogSink : public LogSink {
public:
    using Writer = GLogWriterOutput (*)(GLogLevelFlags level, const GLogField* fields, gsize count,
                                        gpointer data);
    // `identifier` names the program in the journal; `writer` defaults to GLib's journal writer,
    // tests pass their own.
    explicit GlibLogSink(std::string identifier, std::shared_ptr<LogSink> fallback,
                         Writer writer = g_log_writer_journald, gpointer data = nullptr);
    void write(const LogRecord& record) override;

    // Installs a GlibLogSink for the program `name`; G_MESSAGES_DEBUG naming "morvo" or "all" also
    // writes debug lines.
    static void install(const char* name);

private:
    std::string identifier_;
    std::shared_ptr<LogSink> fallback_;
    Writer writer_;
    gpointer data_;
};

} // namespace morvo
