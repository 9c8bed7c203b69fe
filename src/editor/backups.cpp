// Backups of assets' files: naming, the record of which file each came from, listing and restoring.
#include "editor/backups.h"

#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/language.h"
#include "base/log.h"
#include "base/uuid.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes; anything larger is not one of ours.
constexpr size_t recordCap = 64 << 10;

std::string recordName(std::string_view backup) {
    return std::string(backup) + ".json";
}

struct Record {
    std::string original;
    std::string digest;
    std::uintmax_t size = 0;
};

std::optional<Record> readRecord(const fs::path& dir, std::string_view backup) {
    auto text = Files::readText(Backups::records(dir) / recordName(backup), recordCap);
    if (!text)
        return std::nullopt;
    auto json = JsonText::parse(*text);
    if (!json || !json->is_object())
        return std::nullopt;
    const Json* original = JsonText::member(*json, "original");
    const Json* digest = JsonText::member(*json, "digest");
    const Json* size = JsonText::member(*json, "size");
    const std::int64_t bytes = size ? JsonText::integer(*size).value_or(0) : 0;
    if (!original || !original->is_string() || !digest || !digest->is_string() || bytes <= 0)
        return std::nullopt;
    return Record{original->get<std::string>(), digest->get<std::string>(),
                  static_cast<std::uintmax_t>(bytes)};
}

// The path a record names a file by: absolute and lexically normal, so one file has one form.
std::string identity(const fs::path& original) {
    return fs::absolute(original).lexically_normal().string();
}

// The size of a regular file that is not a link, or none.
std::optional<std::uintmax_t> regularSize(const fs::path& file) {
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status))
        return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec)
        return std::nullopt;
    return size;
}

// The backup's record when it is one of `original`'s and the file is still its size.
std::optional<Record> ownBackup(const fs::path& dir, const std::string& id, const fs::path& original) {
    if (!Backups::timeOf(id, original.filename().string()))
        return std::nullopt;
    auto size = regularSize(dir / id);
    auto record = readRecord(dir, id);
    if (!size || *size == 0 || !record || record->original != identity(original) || record->size != *size)
        return std::nullopt;
    if (::access((dir / id).c_str(), R_OK) != 0)
        return std::nullopt;
    return record;
}

Unexpected<Error> changedSinceListed() {
    return fail(L("El archivo cambió desde que se listaron sus respaldos. Vuelve a abrir la lista.",
                  "The file has changed since its backups were listed. Open the list again."));
}

Unexpected<Error> unreadableBackup() {
    return fail(L("No se puede leer este respaldo, o ya no guarda lo que se guardó en él.",
                  "This backup cannot be read, or it no longer holds what was saved in it."));
}

} // namespace

std::string Backups::name(const fs::path& original, std::int64_t seconds, std::string_view tag) {
    return std::to_string(seconds) + "-" + std::string(tag) + "-" + original.filename().string();
}

std::optional<std::int64_t> Backups::timeOf(std::string_view name, std::string_view fileName) {
    const size_t dash = name.find('-');
    if (fileName.empty() || dash == 0 || dash == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = name.substr(0, dash), rest = name.substr(dash + 1);
    if (digits.size() > 1 && digits.front() == '0')
        return std::nullopt;
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || end != digits.data() + digits.size() || seconds < 0)
        return std::nullopt;
    if (rest.size() != 9 + fileName.size() || rest[8] != '-' || rest.substr(9) != fileName)
        return std::nullopt;
    for (char c : rest.substr(0, 8))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return std::nullopt;
    return seconds;
}

fs::path Backups::records(const fs::path& dir) {
    return dir.parent_path() / ("." + dir.filename().string() + "-records");
}

Result<std::string> Backups::keep(const fs::path& dir, const fs::path& original, ByteView content,
                                  std::chrono::system_clock::time_point when) {
    if (auto made = Files::makeFolders(dir); !made)
        return fail(made.error());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const std::string id = name(original, seconds, Uuid::random().substr(0, 8));
    // Through a temporary: a backup cut short never has a backup's name, and the next one clears it.
    // A backup the disk did not confirm is no backup to rely on; the original stays as it is.
    if (auto kept = Files::writeNew(dir / id, content, 0600); !kept)
        return fail(Files::unconfirmed(kept.error()) ? Error{*Files::writeCause(EIO)} : kept.error());

    // Without its record the backup is still there to copy by hand; it is only not offered.
    Json record = {
        {"original", identity(original)}, {"digest", Digest::content(content)}, {"size", content.size()}};
    const fs::path folder = records(dir);
    auto made = Files::makeFolders(folder, 0700);
    const std::string text = JsonText::write(record);
    auto written = made ? Files::writeNew(folder / recordName(id), asBytes(text), 0600) : made;
    if (!written)
        Log::warning("backup record not written", {{"backup", dir / id}, {"error", written.error()}});
    return id;
}

std::vector<Backup> Backups::list(const fs::path& dir, const fs::path& original) {
    std::vector<std::pair<Backup, fs::file_time_type>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        auto time = timeOf(id, original.filename().string());
        if (!time)
            continue;
        auto record = ownBackup(dir, id, original);
        if (!record)
            continue;
        std::error_code when;
        auto written = fs::last_write_time(it->path(), when);
        found.push_back({Backup{id, *time, record->size}, when ? fs::file_time_type::min() : written});
    }
    // Two backups of one second are told apart by when their files were written.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first.time != b.first.time)
            return a.first.time > b.first.time;
        if (a.second != b.second)
            return a.second > b.second;
        return a.first.id > b.first.id;
    });
    std::vector<Backup> out;
    out.reserve(found.size());
    for (auto& [backup, _] : found)
        out.push_back(std::move(backup));
    return out;
}

Result<Restored> Backups::restore(const Source& source, const Entry& item, const std::string& expected,
                                  const std::string& id, const fs::path& dir) {
    auto url = source.file(item.path);
    auto current = source.data(item.path);
    if (!url || !current)
        return fail(L("El archivo ya no está disponible.", "The file is no longer available."));
    if (Digest::content(*current) != expected)
        return changedSinceListed();

    auto record = ownBackup(dir, id, *url);
    if (!record)
        return unreadableBackup();
    auto bytes = Files::read(dir / id, static_cast<size_t>(Source::largestFile));
    if (!bytes || bytes->size() != record->size || Digest::content(*bytes) != record->digest)
        return unreadableBackup();

    auto kept = keep(dir, *url, *current);
    if (!kept)
        return fail(kept.error());
    // Someone may have written the file while the backup was made.
    auto again = source.file(item.path);
    auto now = source.data(item.path);
    if (!again || *again != *url || !now || Digest::content(*now) != expected)
        return fail(
            L("El archivo cambió mientras se restauraba.", "The file changed while it was being restored."));
    if (auto written = Files::writeAtomic(*url, ByteView(*bytes)); !written)
        return fail(written.error());
    return Restored{*kept, record->digest};
}

} // namespace morvo
