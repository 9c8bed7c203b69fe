/*
 * Brings model files from disk into the form of a visual copy. `read` checks and loads a file with
 * a supported extension and returns its bytes as Base64 in a JSON object, with the text of the
 * material files beside it for an OBJ. `prepare` takes the JSON text of a model made of
 * primitives, rebuilds its parts through `TeskarGeometry` and hands the result to
 * `VisualCopy::Download::make`. An import therefore goes through the same shape checks as a
 * download and ends as the same type.
 */
#include "copies/local_model_import.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/language.h"
#include "base/utf8.h"
#include "copies/teskar_geometry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;

namespace {

Unexpected<Error> checkNameAndGeometry() {
    return fail(L("Revisa el nombre y la geometría.", "Check the name and geometry."));
}

// Control characters (general category Cc) of valid UTF-8 text.
bool hasControl(std::string_view text) {
    // Going byte by byte is enough: in valid UTF-8 every byte of a longer character is 0x80 or
    // above, so it cannot look like an ASCII control, and C2 occurs only as a first byte.
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // U+0080…U+009F are C2 80…C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f)
                return true;
        }
    }
    return false;
}

} // namespace

namespace {

// A small text file in `folder` named exactly `name`: no folders, no links, valid UTF-8.
std::optional<std::string> besideFile(const fs::path& folder, const std::string& name) {
    // A NUL has to be refused because `c_str()` would end the path there and a different file
    // would be looked up.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    const fs::path path = folder / name;
    struct stat st {};
    // `lstat` describes a link itself rather than its target, so links fail the test for a regular
    // file. Empty files are refused as well.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > LocalModelImport::materialLimit)
        return std::nullopt;
    auto text = Files::readText(path, LocalModelImport::materialLimit);
    if (!text || !Utf8::valid(*text))
        return std::nullopt;
    return *text;
}

} // namespace

// The "mtllib" lines of an OBJ name its material files, separated by spaces.
Json LocalModelImport::materialLibraries(const fs::path& folder, std::string_view text) {
    Json out = Json::object();
    size_t at = 0;
    // The limit of 8 counts the files found, not the names tried, and is tested before each line.
    while (at < text.size() && out.size() < 8) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
        // Moved on before the line is examined, so that the `continue` below cannot repeat the
        // same line.
        at = end == std::string_view::npos ? text.size() : end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // Lines are split at "\n" only, so a file with CRLF breaks leaves a "\r" here that would
        // become part of the name.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (!line.starts_with("mtllib ") && !line.starts_with("mtllib\t"))
            continue;
        line.remove_prefix(7);
        // Most exporters write one name, which may hold spaces; try it whole, then word by word.
        std::vector<std::string> names{std::string(line)};
        for (size_t i = 0; i < line.size();) {
            size_t j = line.find_first_of(" \t", i);
            if (j == std::string_view::npos)
                j = line.size();
            if (j > i)
                names.emplace_back(line.substr(i, j - i));
            i = j + 1;
        }
        for (const auto& name : names)
            if (!out.contains(name))
                if (auto material = besideFile(folder, name))
                    out[name] = std::move(*material);
    }
    return out;
}

Result<Json> LocalModelImport::read(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return fail(std::strerror(errno));
    std::string extension = Ascii::lower(file.extension().string());
    // `extension()` includes the dot, while the list is compared without one: "Tower.OBJ" is
    // looked up as "obj".
    if (!extension.empty())
        extension.erase(0, 1);
    const bool known = std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
    if (!known)
        return fail(L("Elige un archivo GLB, glTF, OBJ, STL, QMB, QMODEL o JSON.",
                      "Choose a GLB, glTF, OBJ, STL, QMB, QMODEL or JSON file."));
    if (S_ISLNK(st.st_mode))
        return fail(L("Elige el archivo del modelo, no un enlace a él.",
                      "Choose the model file itself, not a link to it."));
    if (!S_ISREG(st.st_mode))
        return fail(L("Elige un archivo, no una carpeta ni un archivo especial.",
                      "Choose a file, not a folder or a special file."));
    if (st.st_size <= 0)
        return fail(L("El archivo está vacío.", "The file is empty."));
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return fail(L("Elige un modelo de hasta 2 MiB.", "Choose a model up to 2 MiB."));

    // A link put in place after the check above makes the open fail instead of being followed.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(std::strerror(errno));
    // One byte more than the limit, so that growth shows: a file checked at exactly `limit` bytes
    // that has since gained one gives `limit` + 1 and fails the size comparison below.
    Bytes data(limit + 1);
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Nothing read, or the file changed size since it was checked.
    if (got == 0 || got != static_cast<size_t>(st.st_size))
        return fail(L("No se pudo leer el modelo.", "Could not read this model."));
    data.resize(got);
    Json out = Json::object();
    out["filename"] = file.filename().string();
    if (extension == "obj") {
        Json materials = materialLibraries(
            file.parent_path(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (!materials.empty())
            out["materials"] = std::move(materials);
    }
    // Model files may be binary, and a JSON string can hold only valid UTF-8, so the bytes travel
    // as Base64.
    out["data"] = Base64::encode(data);
    return out;
}

Result<VisualCopy::Download> LocalModelImport::prepare(std::string_view text) {
    if (text.size() > VisualCopy::limit)
        return checkNameAndGeometry();
    const Json document = MORVO_TRY(JsonText::read(text));
    if (!document.is_object())
        return checkNameAndGeometry();
    const Json* format = JsonText::member(document, "format");
    const Json* kind = JsonText::member(document, "kind");
    // A member of another type compares unequal to the text, so no separate type check is needed.
    if (!format || *format != "qmodel/1" || !kind || *kind != "primitives")
        return checkNameAndGeometry();
    const Json* parts = JsonText::member(document, "parts");
    if (!parts || !parts->is_array() || parts->empty() || parts->size() > VisualCopy::engineParts)
        return checkNameAndGeometry();
    // All parts are checked before the geometry code sees any of them, since the triangle count
    // below takes the whole array.
    for (const auto& p : *parts)
        if (!p.is_object())
            return checkNameAndGeometry();
    const Json* nameValue = JsonText::member(document, "name");
    if (!nameValue || !nameValue->is_string())
        return checkNameAndGeometry();
    // Trimmed before it is measured, so a name made only of spaces has length 0 and is refused.
    const std::string name = Utf8::trim(nameValue->get_ref<const std::string&>());
    const size_t length = Utf8::length(name);
    if (length < 1 || length > 48 || hasControl(name))
        return checkNameAndGeometry();

    TeskarGeometry geometry;
    // Set from all the parts before the first call of `part`, so each part is handled with the
    // total of the whole model in place rather than a running sum.
    geometry.modelTriangles = TeskarGeometry::triangles(*parts);
    Json checked = Json::array();
    for (size_t i = 0; i < parts->size(); ++i) {
        Json part = MORVO_TRY(geometry.part((*parts)[i]));
        // Replaces any "id" the part had; numbering from 1 by position, as "part1", "part2", makes
        // the ids unique.
        part["id"] = "part" + std::to_string(i + 1);
        checked.push_back(std::move(part));
    }
    // The model is built anew from four members, so anything else in the document is left behind.
    Json model = {
        {"format", "qmodel/1"}, {"kind", "primitives"}, {"name", name}, {"parts", std::move(checked)}};
    Json copy = {{"kind", "native"}, {"name", name}, {"model", std::move(model)}};
    const std::string bytes = JsonText::write(copy, JsonForm::SortedEscaped);
    // The digest is taken from these same bytes, so that comparison in `make` passes; what counts
    // here are its size and shape checks, which see the rebuilt model. The rewritten text can be
    // longer than the input and may still exceed the limit there.
    return VisualCopy::Download::make(asBytes(bytes), Digest::download(bytes));
}

} // namespace morvo
