/*
 * Turns the bytes of a visual copy into a checked `Download`, and handles its preview, its storage
 * and the record of where it came from. `make` checks size and digest before it parses anything,
 * then keeps the model rewritten in one fixed form together with a normalised texture. `save`
 * builds the item in a staging folder and renames it into place, so the final name appears only
 * once all its files are written. `origins` reads back the origin files that `save` leaves in the
 * item folders.
 */
#include "copies/download.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/copy_shape.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/language.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "catalog/preview.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;

namespace {

Unexpected<Error> mismatch() {
    return fail(L("La descarga no coincide con el catálogo.", "The download does not match the catalog."));
}
Unexpected<Error> invalidModel() {
    return fail(L("Modelo no válido.", "Invalid model."));
}

// A failure to store a download names the folder and what the user can do about it.
Error folderError(const fs::path& folder, int err) {
    const std::string where = folder.string();
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return Error{
            L("La carpeta de descargas " + where + " no existe o es un enlace roto. Créala o elige otra.",
              "The downloads folder " + where +
                  " does not exist or is a broken link. Create it or choose "
                  "another one.")};
    case EACCES:
    case EPERM:
    case EROFS:
        return Error{L("No se puede escribir en la carpeta de descargas " + where + ". Revisa sus permisos.",
                       "The downloads folder " + where + " cannot be written to. Check its permissions.")};
    case ENOSPC:
    case EDQUOT:
        return Error{
            L("No queda espacio para la descarga en " + where + ". Libera espacio y vuelve a intentarlo.",
              "There is no space left for the download in " + where + ". Free some space and try again.")};
    default:
        return Error{L("No se pudo guardar la descarga en " + where + " (" + std::strerror(err) + ").",
                       "Could not save the download in " + where + " (" + std::strerror(err) + ").")};
    }
}

// A new file in the staging folder, flushed to disk before the folder is moved into place.
Result<void> writeNew(const fs::path& path, ByteView data, const fs::path& downloads) {
    // With O_EXCL the call fails if the name is already taken, even by a link, so nothing existing
    // is overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return fail(folderError(downloads, errno));
    size_t done = 0;
    // `write` may take fewer bytes than asked, so the loop goes on from `done` until everything is
    // written.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before `close`, which may overwrite `errno`.
            int err = errno;
            ::close(fd);
            return fail(folderError(downloads, err));
        }
        done += static_cast<size_t>(n);
    }
    // The descriptor is closed whether or not the flush worked.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    // A delayed write error may show up only at the flush or the close, so both count. The flush
    // error comes first, being the earlier one.
    if (synced || closed)
        return fail(folderError(downloads, synced ? synced : closed));
    return {};
}

} // namespace

Result<Download> Download::make(ByteView bytes, std::string_view digest) {
    // Checked first, so that an oversized download is neither hashed nor parsed.
    if (bytes.size() > VisualCopy::limit)
        return mismatch();
    // The digest covers the raw bytes as received, so it has to be compared before they are parsed
    // and rewritten.
    if (Digest::download(bytes) != digest)
        return mismatch();
    const Json copy = MORVO_TRY(JsonText::read(asText(bytes)));
    const Json* model = JsonText::member(copy, "model");
    const Json* name = JsonText::member(copy, "name");
    const Json* kindValue = JsonText::member(copy, "kind");
    if (!model || !model->is_object() || !name || !name->is_string() || !kindValue || !kindValue->is_string())
        return mismatch();
    const std::string kind = kindValue->get<std::string>();
    if (kind != "native" && kind != "sdk" && kind != "sprite")
        return mismatch();
    if (!CopyShape::fits(kind, *model))
        return invalidModel();

    Download d;
    // Only the model is kept, in rewritten form, so `digest` does not describe `d.bytes`.
    d.bytes = toBytes(JsonText::write(*model, JsonForm::SortedEscaped));
    d.sdk = kind == "sdk";
    d.sprite = kind == "sprite";
    d.name = name->get<std::string>();
    // A native copy's "png" is ignored. An SDK copy may go without a texture, and one that is
    // missing or not valid Base64 is passed over; for a sprite that is an error. An image that
    // decodes but is refused by `VisualCopy::png` fails both kinds.
    if (d.sdk || d.sprite) {
        const Json* png = JsonText::member(copy, "png");
        std::optional<Bytes> decoded;
        if (png && png->is_string())
            decoded = Base64::decode(png->get_ref<const std::string&>());
        if (decoded)
            d.texture = MORVO_TRY(
                VisualCopy::png(*decoded, d.sprite ? VisualCopy::sheetSide : VisualCopy::textureSide));
        else if (d.sprite)
            return fail(L("Falta la hoja de animación.", "The sprite sheet is missing."));
    }
    return d;
}

// A sprite needs a readable "frame" and a first frame that can be cut from the sheet. If either is
// lacking, the function falls through to the plain model and texture below. The animation is
// optional and is added only when it can be built.
Json Download::preview() const {
    if (sprite && texture) {
        auto document = JsonText::parse(asText(bytes));
        const Json* frameValue = document ? JsonText::member(*document, "frame") : nullptr;
        if (auto frame = frameValue ? SpriteSheet::frame(*frameValue) : std::nullopt) {
            if (auto png = SpriteSheet::firstFrame(*texture, frame->width, frame->height)) {
                Json out{{"sprite", pngDataUrl(*png)}};
                if (auto animation = SpriteSheet::animation(*document, *texture, *frame))
                    out["animation"] = std::move(*animation);
                return out;
            }
        }
    }
    Json out = Json::object();
    out["model"] = Utf8::lossy(asText(bytes));
    if (texture)
        out["texture"] = pngDataUrl(*texture);
    return out;
}

// Works byte by byte, so a letter of several UTF-8 bytes becomes one dash: "Niña (2)" gives
// "Ni-a-2-". The result is pure ASCII and can be cut at any length without splitting a character.
std::string Download::safeName(std::string_view name) {
    std::string out;
    bool inRun = false;
    for (char ch : name) {
        // `isalnum` is undefined for negative values, hence the unsigned conversion; the bound of
        // 0x80 keeps out letters that the current locale might add.
        auto c = static_cast<unsigned char>(ch);
        bool keep = std::isalnum(c) != 0 && c < 0x80;
        keep = keep || c == '_' || c == '-';
        if (keep) {
            out.push_back(ch);
            inRun = false;
        } else if (!inRun) {
            out.push_back('-');
            inRun = true;
        }
    }
    return out;
}

Result<std::string> Download::save(const fs::path& downloads, const Json& origin) const {
    if (auto made = Files::makeFolders(downloads); !made) {
        struct stat st {};
        // Works out the cause afterwards: if `stat` fails, its error is used, as for a broken
        // link; an existing folder is reported as a permission problem, and anything else as not
        // being a folder.
        const int err = ::stat(downloads.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EACCES : ENOTDIR;
        return fail(folderError(downloads, err));
    }
    // Staging folders of a run that was killed mid-save would otherwise stay forever.
    (void)Files::removeStale(downloads); // how many were left over is of no interest
    const std::string uuid = Uuid::random();
    // Staging lies inside `downloads` so that the final rename stays within one folder; a rename
    // across file systems would fail.
    const fs::path staging = downloads / Files::partialName(uuid);
    const fs::path final = downloads / uuid;
    if (::mkdir(staging.c_str(), 0755) != 0)
        return fail(folderError(downloads, errno));

    // Whatever happens below, the hidden staging folder does not outlive this call.
    struct Cleanup {
        fs::path path;
        // After a successful rename the staging path no longer exists, and this removes nothing.
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{staging};

    std::string prefix = Ascii::lower(uuid.substr(0, 6));
    // At most 58 characters of the name, a dash and six characters of the UUID, so 65 in all. The
    // name "Torre" with a UUID starting 3F2A9C gives "Torre-3f2a9c".
    const std::string base = safeName(name).substr(0, 58) + "-" + prefix;
    const std::string extension = sdk ? ".json" : ".qmodel";

    if (texture)
        MORVO_TRY_VOID(writeNew(staging / (base + ".png"), *texture, downloads));
    Bytes content = bytes;
    if (sprite) {
        Json document = MORVO_TRY(JsonText::read(asText(bytes)));
        if (document.is_object()) {
            // The path uses the final folder name, relative to `downloads`, although the image
            // still lies in staging; it becomes right with the rename.
            document["image"] = uuid + "/" + base + ".png";
            content = toBytes(JsonText::write(document, JsonForm::SortedEscaped));
        }
    }
    MORVO_TRY_VOID(writeNew(staging / (base + extension), content, downloads));
    // The default `origin` is null, so no origin file is written for it.
    if (origin.is_object()) {
        Json kept = origin;
        // These two members replace any of the same name in the caller's object. `origins` drops a
        // file that lacks either one.
        kept["name"] = name;
        kept["saved"] = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        MORVO_TRY_VOID(writeNew(staging / originFile, toBytes(JsonText::write(kept)), downloads));
    }
    // Flushes the folder's entries before the rename, so that the final name does not reach the
    // disk ahead of its contents.
    MORVO_TRY_VOID(Files::syncFolder(staging));
    if (::rename(staging.c_str(), final.c_str()) != 0)
        return fail(folderError(downloads, errno));
    // The copy is in place; without this flush a power cut could still lose the rename.
    MORVO_TRY_VOID(Files::syncFolder(downloads));
    return uuid + "/" + base + extension;
}

namespace {

// The members an origin file may give, each of its own type; a file without a name or a time of
// saving is not the program's.
std::optional<Json> originMembers(const Json& file) {
    Json out = Json::object();
    for (const char* key : {"name", "space", "server", "author", "file"})
        if (const Json* v = JsonText::member(file, key); v && v->is_string())
            out[key] = *v;
    for (const char* key : {"shared", "saved"})
        if (const Json* v = JsonText::member(file, key); v && JsonText::integer(*v))
            out[key] = *JsonText::integer(*v);
    if (const Json* v = JsonText::member(file, "imported"); v && v->is_boolean())
        out["imported"] = *v;
    if (!out.contains("name") || !out.contains("saved"))
        return std::nullopt;
    // An unknown "space" is dropped while the rest of the origin stays. `contains` comes first
    // because `[]` on a missing member would add a null one.
    if (out.contains("space") && out["space"] != "team" && out["space"] != "public")
        out.erase("space");
    return out;
}

} // namespace

Json Download::origins(const fs::path& downloads) {
    Json out = Json::object();
    std::error_code ec;
    // The checks in the body write to the same `ec`, but `increment` sets it anew before the loop
    // condition reads it, so one bad entry does not end the listing.
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string folder = it->path().filename().string();
        // Only the program's own item folders, never through a link.
        if (!Uuid::valid(folder) || !it->is_directory(ec) || it->is_symlink(ec))
            continue;
        const fs::path file = it->path() / originFile;
        if (fs::is_symlink(file, ec) || !fs::is_regular_file(file, ec))
            continue;
        // The size limit applies before parsing; a file that cannot be read, parsed or accepted
        // just leaves its folder out of the result.
        auto text = Files::readText(file, largestOrigin);
        auto origin = text ? JsonText::parse(*text) : std::nullopt;
        if (origin && origin->is_object())
            if (auto kept = originMembers(*origin))
                out[folder] = std::move(*kept);
    }
    return out;
}

} // namespace morvo
