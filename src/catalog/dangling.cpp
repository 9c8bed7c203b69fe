#include "catalog/dangling.h"

#include "base/files.h"

#include <fstream>

namespace morvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view scriptField = "Línea ";
// Most references sit in the first lines of a file (a model's header comes before its geometry),
// so only this much is read first.
constexpr size_t firstRead = 16 << 10;

// Walks JSON text towards one path, counting lines. Valid JSON has line breaks only between
// tokens, so every skipped "\n" is a line.
class Locator {
public:
    Locator(std::string_view text, std::string_view target) : t_(text), target_(target) {}

    std::optional<std::int64_t> run() {
        std::string path;
        if (value(path))
            return found_;
        return std::nullopt;
    }
    bool cut() const { return cut_; }

private:
    bool end() {
        if (i_ >= t_.size())
            cut_ = true;
        return i_ >= t_.size();
    }
    void space() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '\n')
                ++line_;
            else if (c != ' ' && c != '\t' && c != '\r')
                return;
            ++i_;
        }
    }
    // True when the target lies inside the value at `path`.
    bool within(const std::string& path) const {
        if (!target_.starts_with(path))
            return false;
        if (path.empty())
            return true;
        return target_.size() > path.size() && (target_[path.size()] == '.' || target_[path.size()] == '[');
    }

    bool value(std::string& path) {
        space();
        if (end())
            return false;
        if (path == target_) {
            found_ = line_;
            return true;
        }
        const char c = t_[i_];
        if (!within(path) || (c != '{' && c != '[')) {
            skip();
            return false;
        }
        ++i_;
        const size_t mark = path.size();
        if (c == '[') {
            for (size_t n = 0;; ++n) {
                space();
                if (end() || t_[i_] == ']')
                    break;
                path += "[" + std::to_string(n) + "]";
                if (value(path))
                    return true;
                path.resize(mark);
                if (!comma())
                    break;
            }
        } else {
            for (;;) {
                space();
                if (end() || t_[i_] != '"')
                    break;
                std::string key = string();
                space();
                if (end() || t_[i_] != ':')
                    break;
                ++i_;
                if (!path.empty())
                    path += '.';
                path += key;
                if (value(path))
                    return true;
                path.resize(mark);
                if (!comma())
                    break;
            }
        }
        if (!end())
            ++i_;
        return false;
    }

    bool comma() {
        space();
        if (end() || t_[i_] != ',')
            return false;
        ++i_;
        return true;
    }

    // A string token, decoded; `i_` is on its opening quote.
    std::string string() {
        std::string out;
        ++i_;
        while (!end() && t_[i_] != '"') {
            const char c = t_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (end())
                break;
            const char e = t_[i_++];
            switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                unicode(out);
                break;
            default:
                out += e;
            }
        }
        if (!end())
            ++i_;
        return out;
    }

    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4 && i_ < t_.size(); ++k, ++i_) {
            const char h = t_[i_];
            v = v * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return v;
    }

    void unicode(std::string& out) {
        std::uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(i_, 2) == "\\u") {
            i_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Passes over one value without building anything.
    void skip() {
        int depth = 0;
        while (!end()) {
            const char c = t_[i_];
            if (c == '"') {
                ++i_;
                while (!end() && t_[i_] != '"')
                    i_ += t_[i_] == '\\' ? 2 : 1;
                if (!end())
                    ++i_;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++i_;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    return;
                ++i_;
                if (--depth == 0)
                    return;
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
                return;
            } else {
                if (c == '\n')
                    ++line_;
                ++i_;
            }
            if (depth == 0 && (c == '"'))
                return;
        }
    }

    std::string_view t_;
    std::string_view target_;
    size_t i_ = 0;
    std::int64_t line_ = 1;
    std::int64_t found_ = 0;
    bool cut_ = false;
};

// The first `cap` bytes of a file inside a source (all of it with no cap).
std::optional<std::string> head(const Source& source, const std::string& path, size_t cap) {
    auto location = source.file(path);
    if (!location)
        return std::nullopt;
    std::ifstream in(*location, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(cap, '\0');
    in.read(text.data(), static_cast<std::streamsize>(cap));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::optional<std::int64_t> scriptLine(std::string_view field) {
    if (!field.starts_with(scriptField))
        return std::nullopt;
    std::int64_t n = 0;
    for (char c : field.substr(scriptField.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

fs::path DanglingCache::fileFor(const fs::path& snapshotFile) {
    fs::path file = snapshotFile;
    file.replace_extension(".dangling.json");
    return file;
}

std::optional<std::vector<Finding>> DanglingCache::load(const fs::path& snapshotFile,
                                                        std::string_view fingerprint) {
    auto text = Files::readText(fileFor(snapshotFile), static_cast<size_t>(Source::largestFile));
    if (!text)
        return std::nullopt;
    auto doc = JsonText::parse(*text);
    const Json* stored = doc ? JsonText::member(*doc, "fingerprint") : nullptr;
    const Json* list = doc ? JsonText::member(*doc, "dangling") : nullptr;
    if (!stored || !stored->is_string() || stored->get_ref<const std::string&>() != fingerprint || !list ||
        !list->is_array())
        return std::nullopt;
    std::vector<Finding> found;
    for (const Json& item : *list) {
        const Json* target = JsonText::member(item, "target");
        const Json* ref = JsonText::member(item, "ref");
        std::optional<Reference> r = ref ? Reference::fromJson(*ref) : std::nullopt;
        if (!target || !target->is_string() || !r)
            return std::nullopt;
        found.push_back(Finding{target->get<std::string>(), std::move(*r)});
    }
    return found;
}

bool DanglingCache::store(const fs::path& snapshotFile, std::string_view fingerprint,
                          const std::vector<Finding>& found) {
    if (!Files::makeFolders(snapshotFile.parent_path(), 0700))
        return false;
    Json list = Json::array();
    for (const auto& f : found)
        list.push_back(Json{{"target", f.target}, {"ref", f.ref.toJson()}});
    const Json doc = {{"fingerprint", std::string(fingerprint)}, {"dangling", std::move(list)}};
    return static_cast<bool>(Files::writeAtomic(fileFor(snapshotFile), JsonText::write(doc), 0600));
}

std::optional<std::int64_t> Dangling::jsonLine(std::string_view text, std::string_view field, bool* cut) {
    Locator locator(text, field);
    auto line = locator.run();
    if (cut)
        *cut = locator.cut();
    return line;
}

namespace {

// Lines of references in one file after another; consecutive references in the same file read it
// once (its first part, then all of it when needed).
class LineFinder {
public:
    std::int64_t line(const Source& source, const Reference& ref) {
        if (auto n = scriptLine(ref.field))
            return *n;
        if (&source != source_ || ref.file != file_) {
            source_ = &source;
            file_ = ref.file;
            text_ = head(source, ref.file, firstRead);
            whole_ = !text_ || text_->size() < firstRead;
        }
        if (!text_)
            return 0;
        bool cut = false;
        auto found = Dangling::jsonLine(*text_, ref.field, &cut);
        if (!found && cut && !whole_) {
            text_ = head(source, ref.file, static_cast<size_t>(Source::largestFile));
            whole_ = true;
            found = text_ ? Dangling::jsonLine(*text_, ref.field) : std::nullopt;
        }
        return found.value_or(0);
    }

private:
    const Source* source_ = nullptr;
    std::string file_;
    std::optional<std::string> text_;
    bool whole_ = false;
};

} // namespace

std::int64_t Dangling::line(const Source& source, const Reference& ref) {
    return LineFinder().line(source, ref);
}

std::vector<DanglingReference> Dangling::list(const Catalog& catalog) {
    std::vector<DanglingReference> out;
    out.reserve(catalog.dangling.size());
    LineFinder finder;
    for (const auto& d : catalog.dangling) {
        std::int64_t line = 0;
        if (d.source >= 0 && d.source < static_cast<std::int64_t>(catalog.sources.size()))
            line = finder.line(catalog.sources[static_cast<size_t>(d.source)], d.ref);
        out.push_back(DanglingReference{d.source, d.target, d.ref, line});
    }
    return out;
}

} // namespace morvo
