/*
 * Decodes model headers, cuts pictures out of sprite sheets and assembles the JSON reply that
 * previews a catalog entry. Headers take one of two routes by size, a simdjson tree or a stream of
 * nlohmann events, and both apply the same rules on types, nulls and repeated members, so a change
 * to one needs its match in the other. The preview branches on the entry's type: a mesh brings its
 * text and texture, a sprite goes through the sheet functions, and other entries have their
 * header's base and pieces looked up in the registry. Failures come back as an empty optional.
 */
#include "catalog/preview.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "catalog/image.h"

// simdjson's result types trip g++ 12's flow analysis inside its own header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace morvo {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Absent or null gives no value; a string gives it; anything else is a decoding failure.
bool optionalString(const element* e, std::optional<std::string>& out) {
    if (!e || e->is_null())
        return true;
    std::string_view s;
    if (e->get_string().get(s) != simdjson::SUCCESS)
        return false;
    // Copied because the view points into the parser's own buffer, which the next parse on this
    // thread overwrites.
    out = std::string(s);
    return true;
}

// The last occurrence of each listed member wins, as with the program's other JSON reader.
struct Members {
    std::optional<element> name, id, kind, humanoid, base, pieces, lod;
};

// Reads a piece given either as a string or as an object with a string member "piece": "a" and
// {"piece":"a"} both give a. Other shapes return false, which fails the whole header.
bool pieceId(const element& e, std::string& out) {
    std::string_view s;
    if (e.get_string().get(s) == simdjson::SUCCESS) {
        out = std::string(s);
        return true;
    }
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS)
        return false;
    std::optional<element> piece;
    // No early exit, so that the last "piece" wins.
    for (auto field : object)
        if (field.key == "piece")
            piece = field.value;
    if (!piece || piece->get_string().get(s) != simdjson::SUCCESS)
        return false;
    out = std::string(s);
    return true;
}

// Replaces the file's extension with .png: "a/fox.json" gives "a/fox.png". A dot counts only after
// the first character of the file name, so "a.b/mesh" becomes "a.b/mesh.png" and "a/.fox" becomes
// "a/.fox.png".
std::string textureOf(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    std::string stem = (dot != std::string::npos && dot > start) ? path.substr(0, dot) : path;
    return stem + ".png";
}

// Missing bytes and invalid UTF-8 both give no value. The text is placed in JSON strings, which
// must be UTF-8.
std::optional<std::string> utf8Text(const std::optional<Bytes>& bytes) {
    if (!bytes)
        return std::nullopt;
    std::string_view text = asText(*bytes);
    if (!Utf8::valid(text))
        return std::nullopt;
    return std::string(text);
}

} // namespace

std::optional<Header> Header::decode(ByteView bytes) {
    // A parsed tree of a large document costs many times its size, and the parser keeps it.
    if (bytes.size() >= streamingFrom)
        return decodeStreaming(bytes);
    // One parser per thread: the scan and previews decode headers on several threads at once.
    if (!bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()))
        return std::nullopt;
    // The elements below refer to memory this parser owns and stay usable only until its next
    // parse, so the header must hold copies.
    thread_local simdjson::dom::parser parser;
    // simdjson reads a little beyond the end of its input, hence the copy with padding.
    simdjson::padded_string padded(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;

    Members m;
    // Walks every member instead of looking names up, because a lookup in simdjson returns the
    // first match and here the last one has to win.
    for (auto field : object) {
        std::string_view k = field.key;
        if (k == "name")
            m.name = field.value;
        else if (k == "id")
            m.id = field.value;
        else if (k == "kind")
            m.kind = field.value;
        else if (k == "humanoid")
            m.humanoid = field.value;
        else if (k == "base")
            m.base = field.value;
        else if (k == "pieces")
            m.pieces = field.value;
        else if (k == "lod")
            m.lod = field.value;
    }
    // The pointers lead into `m`, so they are good only while it lives.
    auto ptr = [](const std::optional<element>& e) { return e ? &*e : nullptr; };

    Header h;
    if (!optionalString(ptr(m.name), h.name) || !optionalString(ptr(m.id), h.id) ||
        !optionalString(ptr(m.kind), h.kind) || !optionalString(ptr(m.base), h.base))
        return std::nullopt;
    // Any value but null sets the marker, even false or an empty object.
    if (m.humanoid && !m.humanoid->is_null())
        h.humanoid = Marker{};
    // Null counts as absent and leaves the list empty, while any other value that is not an array
    // fails the decoding.
    if (m.pieces && !m.pieces->is_null()) {
        simdjson::dom::array list;
        if (m.pieces->get_array().get(list) != simdjson::SUCCESS)
            return std::nullopt;
        for (element e : list) {
            std::string id;
            if (!pieceId(e, id))
                return std::nullopt;
            h.pieces.push_back(Piece{std::move(id)});
        }
    }
    if (m.lod && !m.lod->is_null()) {
        simdjson::dom::object lod;
        if (m.lod->get_object().get(lod) != simdjson::SUCCESS)
            return std::nullopt;
        std::optional<element> medium, far;
        for (auto field : lod) {
            if (field.key == "medium")
                medium = field.value;
            else if (field.key == "far")
                far = field.value;
        }
        // An empty object still sets `lod`, with both levels absent.
        LOD levels;
        if (!optionalString(ptr(medium), levels.medium) || !optionalString(ptr(far), levels.far))
            return std::nullopt;
        h.lod = std::move(levels);
    }
    return h;
}

namespace {

// Events of a streaming parse, keeping only the listed top-level members. As in the tree decoder
// the last occurrence of a member wins, and a wrong type in that occurrence fails the decoding.
class HeaderEvents : public nlohmann::json_sax<Json> {
public:
    // The top-level member being read. None stands for members whose content is ignored.
    enum class Member { None, Name, Id, Kind, Humanoid, Base, Pieces, Lod };

    // Judges the collected state after the parse has ended. Wrong types can't stop the parse when
    // they are met, since a later occurrence of the same member may replace them. Moves the pieces
    // out, so it can be called only once.
    std::optional<Header> result() {
        if (broken_ || !sawObject_)
            return std::nullopt;
        for (const auto* s : {&name_, &id_, &kind_, &base_})
            if (s->wrong)
                return std::nullopt;
        if (piecesWrong_ || lodWrong_ || medium_.wrong || far_.wrong)
            return std::nullopt;
        Header h;
        h.name = name_.value;
        h.id = id_.value;
        h.kind = kind_.value;
        h.base = base_.value;
        if (humanoid_)
            h.humanoid = Header::Marker{};
        for (auto& p : pieces_)
            h.pieces.push_back(Header::Piece{std::move(p)});
        if (lod_)
            h.lod = Header::LOD{medium_.value, far_.value};
        return h;
    }

    bool null() override { return scalar(Kind::Null, nullptr); }
    bool boolean(bool) override { return scalar(Kind::Other, nullptr); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Other, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, nullptr); }
    bool number_float(number_float_t v, const string_t& raw) override {
        // The tree parser refuses numbers out of double range and integers beyond 64 bits.
        if (!std::isfinite(v) || raw.find_first_of(".eE") == std::string::npos)
            return fail();
        return scalar(Kind::Other, nullptr);
    }
    bool string(string_t& s) override { return scalar(Kind::String, &s); }
    bool binary(binary_t&) override { return fail(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(true); }
    bool end_array() override { return close(false); }
    // `depth_` counts the open containers: 1 is inside the top-level object, 2 inside `lod` or the
    // pieces list, 3 inside a piece object. Keys at other depths change nothing, so a "name"
    // nested in an unrelated member is not taken for the header's own.
    bool key(string_t& k) override {
        if (depth_ == 1) {
            member_ = k == "name"       ? Member::Name
                      : k == "id"       ? Member::Id
                      : k == "kind"     ? Member::Kind
                      : k == "humanoid" ? Member::Humanoid
                      : k == "base"     ? Member::Base
                      : k == "pieces"   ? Member::Pieces
                      : k == "lod"      ? Member::Lod
                                        : Member::None;
        } else if (depth_ == 2 && member_ == Member::Lod) {
            // 1 selects medium, 2 far, and 0 a level that is ignored.
            lodKey_ = k == "medium" ? 1 : k == "far" ? 2 : 0;
        } else if (depth_ == 3 && member_ == Member::Pieces && inPieceObject_) {
            pieceKey_ = k == "piece";
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

private:
    enum class Kind { Null, String, Other, Container };
    // The latest state of one string member. Each `set` starts afresh, so "name":1 followed by
    // "name":"a" ends as a valid a, and the reverse order ends as wrong.
    struct Text {
        std::optional<std::string> value;
        bool wrong = false;
        void set(Kind kind, std::string* s) {
            value.reset();
            wrong = false;
            if (kind == Kind::String)
                value = std::move(*s);
            else if (kind != Kind::Null)
                wrong = true;
        }
    };

    // Returning false to nlohmann's parser ends the parse.
    bool fail() {
        broken_ = true;
        return false;
    }

    // A value (scalar, or the opening of a container) at the current depth.
    bool scalar(Kind kind, std::string* s) {
        // A top-level array passes here too, but it never sets `sawObject_`, so `result` refuses
        // it.
        if (depth_ == 0) {
            if (kind != Kind::Container)
                return fail(); // the top level must be an object
            return true;
        }
        if (depth_ == 1) {
            switch (member_) {
            case Member::Name:
                name_.set(kind, s);
                break;
            case Member::Id:
                id_.set(kind, s);
                break;
            case Member::Kind:
                kind_.set(kind, s);
                break;
            case Member::Base:
                base_.set(kind, s);
                break;
            case Member::Humanoid:
                // Containers count as well, as `open` reports them through this method.
                humanoid_ = kind != Kind::Null;
                break;
            case Member::Pieces:
                // Drops the pieces of an earlier occurrence; a null here leaves a valid empty
                // list.
                pieces_.clear();
                piecesWrong_ = kind != Kind::Null; // only an array, handled in `open`, is right
                break;
            case Member::Lod:
                // Forgets an earlier `lod` with its levels. Null means absent, and for an object
                // `open` puts the flags right afterwards.
                lod_ = false;
                lodWrong_ = kind != Kind::Null;
                medium_ = {};
                far_ = {};
                break;
            case Member::None:
                break;
            }
        } else if (depth_ == 2 && member_ == Member::Pieces && piecesList_) {
            // Containers in the list are left to `open`: an object starts a piece, an array is
            // wrong.
            if (kind == Kind::String)
                pieces_.push_back(std::move(*s));
            else if (kind != Kind::Container)
                piecesWrong_ = true;
        } else if (depth_ == 2 && member_ == Member::Lod && lod_) {
            if (lodKey_ == 1)
                medium_.set(kind, s);
            else if (lodKey_ == 2)
                far_.set(kind, s);
        } else if (depth_ == 3 && member_ == Member::Pieces && inPieceObject_ && pieceKey_) {
            piece_.set(kind, s);
        }
        return true;
    }

    // Every container is first reported as a value, which marks the listed members wrong, and then
    // the branches below correct that for the shapes that are allowed. The depth rises only at the
    // end, so all these tests see the depth at which the container itself stands, the same one a
    // scalar in its place would have.
    bool open(bool object) {
        // Refused as the tree decoder refuses it, so that both read every model the same way.
        if (depth_ == JsonText::deepest)
            return false;
        if (depth_ == 0 && object)
            sawObject_ = true;
        if (!scalar(Kind::Container, nullptr))
            return false;
        if (depth_ == 1 && member_ == Member::Pieces) {
            pieces_.clear();
            // An object in place of the list is wrong, and with `piecesList_` false its content is
            // skipped.
            piecesWrong_ = object;
            piecesList_ = !object;
        } else if (depth_ == 1 && member_ == Member::Lod) {
            lod_ = object;
            lodWrong_ = !object;
            medium_ = {};
            far_ = {};
            lodKey_ = 0;
        } else if (depth_ == 2 && member_ == Member::Pieces && piecesList_) {
            if (object) {
                // Starts with no piece value, so an object without a "piece" member is found wrong
                // when it closes.
                inPieceObject_ = true;
                piece_ = {};
                pieceKey_ = false;
            } else {
                piecesWrong_ = true;
            }
        } else if (depth_ == 2 && member_ == Member::Lod && lod_) {
            if (lodKey_ == 1)
                medium_.wrong = true, medium_.value.reset();
            else if (lodKey_ == 2)
                far_.wrong = true, far_.value.reset();
        } else if (depth_ == 3 && member_ == Member::Pieces && inPieceObject_ && pieceKey_) {
            // An object or array as the value of "piece" replaces any string seen before it.
            piece_.value.reset();
            piece_.wrong = true;
        }
        ++depth_;
        return true;
    }

    bool close(bool object) {
        // Lowered first, so the depth again equals the one at which this container was opened.
        --depth_;
        if (depth_ == 2 && object && member_ == Member::Pieces && inPieceObject_) {
            // The piece is added only now, as a later "piece" in the same object could still have
            // replaced the value. Adding at the close also keeps the list in document order.
            inPieceObject_ = false;
            if (piece_.value && !piece_.wrong)
                pieces_.push_back(std::move(*piece_.value));
            else
                piecesWrong_ = true;
        } else if (depth_ == 1 && member_ == Member::Pieces) {
            // The test above has already ruled out piece objects, so this is the end of the
            // `pieces` value itself.
            piecesList_ = false;
        }
        return true;
    }

    // Number of containers open at the moment.
    int depth_ = 0;
    bool broken_ = false, sawObject_ = false;
    Member member_ = Member::None;
    Text name_, id_, kind_, base_, medium_, far_, piece_;
    bool humanoid_ = false;
    std::vector<std::string> pieces_;
    // `piecesList_` holds while an array of pieces is open, `inPieceObject_` while one of its
    // objects is, and `pieceKey_` while that object's current key is "piece".
    bool piecesWrong_ = false, piecesList_ = false, inPieceObject_ = false, pieceKey_ = false;
    bool lod_ = false, lodWrong_ = false;
    int lodKey_ = 0;
};

} // namespace

std::optional<Header> Header::decodeStreaming(ByteView bytes) {
    // Valid JSON never holds a raw NUL, though parsers may take one as the end of the text.
    if (!bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()))
        return std::nullopt;
    HeaderEvents events;
    // Exceptions, such as running out of memory while collecting, turn into a failed decoding.
    try {
        std::string_view text = asText(bytes);
        // False also when an event refused to go on, so `result` only judges documents read to
        // their end.
        if (!Json::sax_parse(text.begin(), text.end(), &events))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return events.result();
}

// A known `kind` outweighs the marker: "sprite" with `humanoid` is still a sprite. With an absent
// or unknown kind the marker decides between figure and object.
std::string Header::type() const {
    if (kind == "figure")
        return std::string(EntryType::figure);
    if (kind == "piece")
        return std::string(EntryType::piece);
    if (kind == "sprite")
        return std::string(EntryType::sprite);
    if (humanoid)
        return std::string(EntryType::figure);
    return std::string(EntryType::object);
}

// Accepts exactly [width, height], both integers from 1 to `largestFrame`.
std::optional<SpriteSheet::Frame> SpriteSheet::frame(const Json& value) {
    if (!value.is_array() || value.size() != 2)
        return std::nullopt;
    auto w = JsonText::integer(value[0]), h = JsonText::integer(value[1]);
    if (!w || !h || *w < 1 || *h < 1 || *w > largestFrame || *h > largestFrame)
        return std::nullopt;
    return Frame{*w, *h};
}

std::optional<Bytes> SpriteSheet::firstFrame(ByteView sheet, std::int64_t width, std::int64_t height) {
    // Checked before the casts to 32 bits, where a negative or huge value would wrap into a
    // different size.
    if (width < 1 || height < 1 || width > largestFrame || height > largestFrame)
        return std::nullopt;
    auto cut =
        Png::decodeTopLeft(sheet, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!cut)
        return std::nullopt;
    return Png::encode(*cut);
}

namespace {

// The pointers borrow from the document, which has to outlive the clip.
struct Clip {
    std::string name;
    const Json* frames = nullptr;
    const Json* fps = nullptr;
};

// Clips in document order: each view's named clips, then "clips" entries that list frames.
std::vector<Clip> clipsOf(const Json& document) {
    std::vector<Clip> out;
    // A clip is either the array of frames itself or an object with a "frames" array; other
    // values, such as an entry that only sets "loop", are passed over. A name may be listed more
    // than once, and the caller tries them in order.
    auto add = [&](std::string name, const Json& value) {
        const Json* frames = value.is_array() ? &value : JsonText::member(value, "frames");
        if (frames && frames->is_array())
            out.push_back({std::move(name), frames, JsonText::member(value, "fps")});
    };
    if (const Json* views = JsonText::member(document, "views"); views && views->is_object())
        for (const Json& view : *views)
            if (view.is_object())
                for (const auto& [name, value] : view.items())
                    add(name, value);
    if (const Json* clips = JsonText::member(document, "clips"); clips && clips->is_object())
        for (const auto& [name, value] : clips->items())
            add(name, value);
    return out;
}

// A clip plays on unless the document's "clips" entry of that name says "loop": false.
bool loops(const Json& document, const std::string& name) {
    const Json* clips = JsonText::member(document, "clips");
    const Json* clip = clips ? JsonText::member(*clips, name) : nullptr;
    const Json* flag = clip ? JsonText::member(*clip, "loop") : nullptr;
    // Only the boolean false counts; null, 0 or a missing flag leaves the clip looping.
    return !(flag && *flag == Json(false));
}

// Frames per second from 1 to 60, 8 when the clip gives none; whole rates stay whole numbers.
Json rateOf(const Json* fps) {
    auto given = fps ? JsonText::number(*fps) : std::nullopt;
    // Clamps what is given: 0.5 becomes 1 and 120 becomes 60. Zero, negative and non-finite rates
    // count as not given and yield 8.
    const double rate = given && std::isfinite(*given) && *given > 0 ? std::clamp(*given, 1.0, 60.0) : 8.0;
    if (rate == std::floor(rate))
        return static_cast<std::int64_t>(rate);
    return rate;
}

} // namespace

// Gives the first clip with at least two frames that all lie on the sheet. Clips that miss this
// are skipped, but once one is chosen, too large an area or a failing decode or encode ends the
// search without an animation.
std::optional<Json> SpriteSheet::animation(const Json& document, ByteView sheet, Frame frame) {
    auto size = Png::size(sheet);
    // A frame no larger than the sheet makes the column and row counts at least 1, so the
    // divisions by `columns` below never meet zero.
    if (!size || frame.width < 1 || frame.height < 1 || frame.width > size->width ||
        frame.height > size->height)
        return std::nullopt;
    // Partial frames at the right and bottom edges don't count: a sheet 100 wide with frames of 32
    // has 3 columns.
    const std::uint64_t columns = size->width / static_cast<std::uint64_t>(frame.width);
    const std::uint64_t count = columns * (size->height / static_cast<std::uint64_t>(frame.height));
    for (const Clip& clip : clipsOf(document)) {
        std::vector<std::uint64_t> indexes;
        bool inside = true;
        // Each index is checked, even beyond the number kept, so one bad index late in a long clip
        // still rejects it.
        for (const Json& f : *clip.frames) {
            auto i = JsonText::integer(f);
            inside = inside && i && *i >= 0 && static_cast<std::uint64_t>(*i) < count;
            if (!inside)
                break;
            if (indexes.size() < mostAnimationFrames)
                indexes.push_back(static_cast<std::uint64_t>(*i));
        }
        if (!inside || indexes.size() < 2)
            continue;
        // Only the rows of frames this clip shows are decoded, within a bound on the pixels held.
        const std::uint64_t lastRow = *std::max_element(indexes.begin(), indexes.end()) / columns;
        // With 4 columns, frames 32 high and a highest index of 9, the last row is 2 and 96 pixel
        // rows are needed. As every index is below `count`, this stays within the sheet's height.
        const std::uint64_t height = (lastRow + 1) * static_cast<std::uint64_t>(frame.height);
        if (height * size->width > largestAnimationArea)
            return std::nullopt;
        auto pixels = Png::decodeTopLeft(sheet, size->width, static_cast<std::uint32_t>(height));
        // The copying below computes its offsets from this exact size and would read outside the
        // pixels if the raster were smaller.
        if (!pixels || pixels->width != size->width || pixels->height != height)
            return std::nullopt;
        const auto fw = static_cast<std::uint32_t>(frame.width),
                   fh = static_cast<std::uint32_t>(frame.height);
        Json frames = Json::array();
        for (std::uint64_t i : indexes) {
            // Indexes run along the rows: with 4 columns of 32 by 32 frames, index 9 is column 1
            // of row 2, at x 32 and y 64.
            const size_t x = (i % columns) * fw, y = (i / columns) * fh;
            Raster cut{fw, fh, Bytes(static_cast<size_t>(fw) * fh * 4)};
            // Copied row by row, four bytes a pixel, because a row of the sheet is usually longer
            // than a row of the frame.
            for (size_t row = 0; row < fh; ++row)
                std::copy_n(pixels->rgba.data() + ((y + row) * pixels->width + x) * 4,
                            static_cast<size_t>(fw) * 4, cut.rgba.data() + row * fw * 4);
            auto png = Png::encode(cut);
            if (!png)
                return std::nullopt;
            frames.push_back(pngDataUrl(*png));
        }
        return Json{{"name", clip.name},
                    {"frames", std::move(frames)},
                    {"fps", rateOf(clip.fps)},
                    {"loop", loops(document, clip.name)}};
    }
    return std::nullopt;
}

std::string pngDataUrl(ByteView png) {
    return "data:image/png;base64," + Base64::encode(png);
}

std::optional<Json> Catalog::preview(const Entry& entry, bool includeTexture, bool includeAnimation) const {
    // The sign is tested first, as a negative index would turn into a huge one in the cast.
    if (entry.source < 0 || static_cast<std::uint64_t>(entry.source) >= sources.size())
        return std::nullopt;
    const Source& source = sources[static_cast<size_t>(entry.source)];
    auto bytes = source.data(entry.path);
    auto text = utf8Text(bytes);
    // Missing bytes give no text either, so past this point `bytes` holds a value.
    if (!text)
        return std::nullopt;

    Json reply = Json::object();
    if (entry.type == EntryType::mesh) {
        reply["model"] = std::move(*text);
        // A mesh without a readable texture is still previewed, just without the "texture" member.
        if (includeTexture) {
            // The texture is passed on as it is; the page decodes it.
            if (auto png = source.data(textureOf(entry.path)))
                reply["texture"] = pngDataUrl(*png);
        }
        return reply;
    }

    if (entry.type == EntryType::sprite) {
        auto document = source.json(entry.path);
        if (!document)
            return std::nullopt;
        const Json* image = JsonText::member(*document, "image");
        if (!image || !image->is_string())
            return std::nullopt;
        // Lowercased for the extension test only; the image is read below by the path as written.
        std::string lower = Ascii::lower(image->get<std::string>());
        if (!lower.ends_with(".png"))
            return std::nullopt;
        const Json* frameValue = JsonText::member(*document, "frame");
        auto frame = frameValue ? SpriteSheet::frame(*frameValue) : std::nullopt;
        if (!frame)
            return std::nullopt;
        auto sheet = source.data(image->get<std::string>());
        if (!sheet)
            return std::nullopt;
        auto png = SpriteSheet::firstFrame(*sheet, frame->width, frame->height);
        if (!png)
            return std::nullopt;
        reply["sprite"] = pngDataUrl(*png);
        if (!includeAnimation)
            return reply;
        // An animation that can't be made leaves the still picture as the whole answer.
        if (auto animation = SpriteSheet::animation(*document, *sheet, *frame))
            reply["animation"] = std::move(*animation);
        return reply;
    }

    // A header that fails to decode is no error here: the reply then carries the model's text and
    // an empty "members". Without a base the pieces are not looked up either.
    auto header = Header::decode(*bytes);
    Json members = Json::object();
    if (header && header->base) {
        std::vector<std::string> ids{*header->base};
        for (const auto& piece : header->pieces)
            ids.push_back(piece.id);
        const size_t index = static_cast<size_t>(entry.source);
        // The registries are matched to the sources by position, and this list could be the
        // shorter one.
        if (index >= registry.size())
            return std::nullopt;
        const Registry& assets = registry[index];
        for (const auto& id : ids) {
            // The base may be repeated among the pieces, and a piece may occur twice; each file is
            // read once.
            if (members.contains(id))
                continue;
            auto it = assets.find(id);
            // One unknown id or unreadable file gives up the whole preview, so a reply never has
            // part of its members.
            if (it == assets.end())
                return std::nullopt;
            auto member = utf8Text(source.data(it->second));
            if (!member)
                return std::nullopt;
            members[id] = std::move(*member);
        }
    }
    reply["model"] = std::move(*text);
    reply["members"] = std::move(members);
    return reply;
}

} // namespace morvo
