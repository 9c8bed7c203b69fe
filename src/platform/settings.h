#pragma once
#include "base/json.h"
#include "base/latest_writer.h"
#include "base/result.h"
#include "base/set_aside.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvo {

// The per-user settings store. Readable from any thread.
class Settings {
public:
    virtual ~Settings() = default;
    virtual std::optional<Json> value(const std::string& key) const = 0;
    virtual void set(const std::string& key, Json value) = 0;
    virtual void remove(const std::string& key) = 0;
    // `set` for values whose loss the user must hear about (the folder list): `done` is told,
    // on any thread, the reason when the value holds for this run only because it could not be
    // written.
    using Kept = std::move_only_function<void(Result<void>)>;
    virtual void keep(const std::string& key, Json value, Kept done) {
        set(key, std::move(value));
        done({});
    }
    // Waits until every change is stored (at quit).
    virtual void flush() {}

    // The unreadable file this store moved aside when it opened, once; later calls give none.
    virtual std::optional<SetAside> takeSetAside() { return std::nullopt; }

    std::optional<std::string> string(const std::string& key) const;
    // No value unless the key holds an array of strings only.
    std::optional<std::vector<std::string>> strings(const std::string& key) const;

    // The store that L() and the language read. Tests install their own; until something is
    // installed it is an empty in-memory store, so nothing touches the user's files by accident.
    static Settings& shared();
    static void setShared(std::shared_ptr<Settings> settings);
};

class MemorySettings : public Settings {
public:
    std::optional<Json> value(const std::string& key) const override;
    void set(const std::string& key, Json value) override;
    void remove(const std::string& key) override;

private:
    mutable std::mutex lock_;
    std::map<std::string, Json> values_;
};

// A JSON object in a file (mode 0600), rewritten atomically after every change by a writer thread
// of its own, so no caller waits on the disk; a burst of changes is one or two writes of the
// newest values. A file that is there but is not such an object is moved aside first, and the
// store starts empty.
class FileSettings : public Settings {
public:
    explicit FileSettings(std::filesystem::path file);
    // $XDG_CONFIG_HOME/morvo-library/settings.json
    static std::filesystem::path standardFile();
    std::optional<Json> value(const std::string& key) const override;
    void set(const std::string& key, Json value) override;
    void remove(const std::string& key) override;
    void keep(const std::string& key, Json value, Kept done) override;
    void flush() override { writer_.flush(); }
    std::optional<SetAside> takeSetAside() override;

private:
    // Hands the values over to the writer; called with the lock held.
    void save(Kept done);
    Kept logFailure() const;
    std::filesystem::path file_;
    mutable std::mutex lock_;
    Json values_ = Json::object();
    std::optional<SetAside> setAside_;
    bool readOnly_ = false; // the unreadable file could not be moved, so it is never written over
    LatestWriter writer_;   // last: its thread stops, after the last write, before the rest goes
};

} // namespace morvo
