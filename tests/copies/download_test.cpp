/*
 * Follows a downloaded copy from its JSON text to the files on disk. Download::make checks the
 * digest and shape and yields the normalised model with an optional texture; preview() and save()
 * then work from that object. The helpers build small valid copies, and each test changes one
 * aspect and compares the exact error text or the resulting files. The save tests also check what
 * remains in the downloads folder, on success and on failure.
 */
#include "copies/download.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/files.h"
#include "catalog/image.h"
#include "catalog/test_png.h"
#include "copies_fixture.h"
#include "fakes/deep_json.h"

#include <csignal>
#include <regex>
#include <sys/resource.h>
#include <unistd.h>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::CopiesTest;

const char* const mismatchText = "The download does not match the catalog.";

class DownloadTest : public CopiesTest {
protected:
    // The digest is taken from the very text that is passed on, so it matches, and a refusal
    // through this helper comes from the content of the copy.
    static Result<Download> make(const Json& copy) {
        std::string text = copy.dump();
        return Download::make(asBytes(text), Digest::download(text));
    }
    // The frame is a parameter so that tests can pass sizes that make() accepts but preview()
    // cannot cut out. The slash in "clips" gives the model a character that is escaped on output.
    static Json sprite(const Bytes& png, Json frame = Json::array({64, 32})) {
        return Json{
            {"kind", "sprite"},
            {"name", "Walk"},
            {"png", Base64::encode(png)},
            {"model", {{"kind", "sprite"}, {"frame", frame}, {"image", "sheet.png"}, {"clips", "a/b"}}}};
    }
    static Json native(std::string name = "Silla") {
        return Json{{"kind", "native"},
                    {"name", name},
                    {"model", Json::parse(R"({"kind":"primitives","parts":[{"shape":"box"}]})")}};
    }
    // Hidden names are listed too, so a staging folder left behind would show up. The order of a
    // directory iterator is unspecified, so compare whole lists only when at most one entry is
    // expected.
    std::vector<std::string> listing(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// The digest is the exact lower-case hexadecimal SHA-256 of the bytes.
TEST_F(DownloadTest, Digest) {
    std::string text = native().dump();
    std::string digest = Digest::download(text);
    EXPECT_TRUE(Download::make(asBytes(text), digest));
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Download::make(asBytes(text), upper).error().text, mismatchText);
    // The added space leaves the JSON valid; only the digest no longer fits.
    EXPECT_EQ(Download::make(asBytes(text + " "), digest).error().text, mismatchText);
    // The digest is correct here, so it is the length, one byte over the limit, that brings the
    // mismatch text. A mere syntax error gives another text, as the test of shapes shows.
    std::string huge(VisualCopy::limit + 1, ' ');
    EXPECT_EQ(Download::make(asBytes(huge), Digest::download(huge)).error().text, mismatchText);
}

TEST_F(DownloadTest, Shapes) {
    // These fail in the outer object: not an object, an unknown kind, no name, a model that is not
    // an object, a kind that is not text. The second list has a sound outer object and fails
    // inside the model, which gives a different message.
    const char* mismatched[] = {
        R"([1])", R"({"kind":"figure","name":"a","model":{}})", R"({"kind":"native","model":{}})",
        R"({"kind":"native","name":"a","model":[]})", R"({"kind":3,"name":"a","model":{}})"};
    for (const char* c : mismatched)
        EXPECT_EQ(make(Json::parse(c)).error().text, mismatchText) << c;
    const char* invalid[] = {
        R"({"kind":"native","name":"a","model":{"kind":"primitives"}})",
        R"({"kind":"native","name":"a","model":{"kind":"primitives","parts":[1]}})",
        R"({"kind":"native","name":"a","model":{"kind":"figure","parts":[]}})",
        R"({"kind":"sdk","name":"a","model":{"vertices":[]}})",
        R"({"kind":"sprite","name":"a","model":{"kind":"sprite","frame":[1.5,2]},"png":""})",
        R"({"kind":"sprite","name":"a","model":{"kind":"other","frame":[1,2]}})",
    };
    for (const char* c : invalid)
        EXPECT_EQ(make(Json::parse(c)).error().text, "Invalid model.") << c;
    // Text after a NUL byte is not ignored.
    const std::string trailing("{\"kind\":\"native\",\"name\":\"a\",\"model\":{}}\0x", 41);
    // The JSON takes 39 bytes, and the NUL and the "x" bring it to the 41 given above. The
    // explicit length keeps that tail in the string.
    auto cut = Download::make(asBytes(trailing), Digest::download(trailing));
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().text, mismatchText);
    auto syntax = Download::make(asBytes("{"), Digest::download("{"));
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().text, mismatchText);
}

// A copy nested too deep is refused with the reason, the deep model followed by the other members.
TEST_F(DownloadTest, DeepNestingIsRefused) {
    for (const auto& [name, model] : test::deepShapes()) {
        // The copy is joined as text, which puts the deep model first and avoids building it as a
        // Json value in the test.
        const std::string copy = R"({"model":)" + model + R"(,"kind":"native","name":"a"})";
        auto made = Download::make(asBytes(copy), Digest::download(copy));
        ASSERT_FALSE(made) << name;
        EXPECT_EQ(made.error().text, JsonText::tooDeepText()) << name;
    }
}

// The model is re-serialised with sorted keys and "\/".
TEST_F(DownloadTest, NormalisedModel) {
    auto d =
        make(Json{{"kind", "sdk"},
                  {"name", "Roca"},
                  {"model", {{"vertices", Json::array()}, {"triangles", Json::array()}, {"uvs", "a/b"}}}});
    ASSERT_TRUE(d);
    // The keys went in as vertices, triangles, uvs and come out sorted. Compare bytes here, since
    // parsing would hide both the order and the escaped slash.
    EXPECT_EQ(asText(d->bytes), R"({"triangles":[],"uvs":"a\/b","vertices":[]})");
    EXPECT_TRUE(d->sdk);
    EXPECT_FALSE(d->sprite);
    EXPECT_FALSE(d->texture);
    EXPECT_EQ(d->name, "Roca");
}

TEST_F(DownloadTest, Textures) {
    // At one bit per pixel a row takes 6144 / 8 = 768 bytes, so the raw image is under 5 MB
    // despite its sides. A sprite sheet may be this large, while the mesh texture below is refused
    // at 4097 pixels, one over its limit.
    auto sheet = make(sprite(test::makePng({.width = 6144, .height = 6144, .bitDepth = 1, .colorType = 0})));
    ASSERT_TRUE(sheet) << sheet.error().text;
    EXPECT_EQ(Png::size(*sheet->texture)->width, 6144u);
    Json sdk = Json::parse(R"({"kind":"sdk","name":"a","model":{"vertices":[],"triangles":[]}})");
    sdk["png"] = Base64::encode(test::makePng({.width = 4097, .height = 1, .bitDepth = 1, .colorType = 0}));
    EXPECT_EQ(make(sdk).error().text, "The PNG texture is invalid or exceeds 4096 px.");
    // Text that is not Base64 costs a mesh only its texture; the copy is still made. A sprite
    // cannot do without its sheet, so the loop below expects an error for the same text.
    sdk["png"] = "not base64!";
    EXPECT_FALSE(make(sdk)->texture);
    for (Json png : {Json(), Json("not base64!"), Json(7)}) {
        Json s = sprite(test::patternPng(4, 4));
        // A null Json stands for a copy without the "png" member, so the key is erased rather than
        // set to null.
        if (png.is_null())
            s.erase("png");
        else
            s["png"] = png;
        EXPECT_EQ(make(s).error().text, "The sprite sheet is missing.");
    }
    Json n = native();
    // A native copy ignores the member altogether, so even garbage is no error.
    n["png"] = "garbage";
    EXPECT_FALSE(make(n)->texture);
}

TEST_F(DownloadTest, Preview) {
    Bytes sheet = test::patternPng(100, 50);
    auto d = make(sprite(sheet));
    ASSERT_TRUE(d);
    Json p = d->preview();
    ASSERT_TRUE(p.contains("sprite"));
    // The prefix "data:image/png;base64," is 22 characters long; the Base64 text starts right
    // after it.
    Bytes frame = *Base64::decode(p["sprite"].get<std::string>().substr(22));
    auto pixels = Png::decodeTopLeft(frame, 4096, 4096);
    EXPECT_EQ(pixels->width, 64u);
    EXPECT_EQ(pixels->height, 32u);
    // The frame must equal the top left 64 by 32 pixels of the 100 by 50 sheet.
    EXPECT_EQ(pixels->rgba, Png::decodeTopLeft(sheet, 64, 32)->rgba);
    // A zero width and a list of three numbers both pass make(), but give no frame to cut out. The
    // preview then falls back to the model text with the whole sheet as texture.
    for (Json bad : {Json::array({0, 32}), Json::array({1, 2, 3})}) {
        Json fallback = make(sprite(sheet, bad))->preview();
        EXPECT_EQ(fallback["model"], asText(make(sprite(sheet, bad))->bytes));
        EXPECT_TRUE(fallback["texture"].get<std::string>().starts_with("data:image/png;base64,"));
        EXPECT_FALSE(fallback.contains("sprite"));
    }
    EXPECT_EQ(make(native())->preview(),
              (Json{{"model", R"({"kind":"primitives","parts":[{"shape":"box"}]})"}}));
}

// A run of other characters becomes one dash, so the three Japanese letters, nine bytes in UTF-8,
// give a single "-". Dashes and underscores already in the name are kept as they are, even when
// doubled.
TEST_F(DownloadTest, SafeNames) {
    struct Case {
        const char* name;
        const char* safe;
    } cases[] = {{"Héroe de 2 mundos", "H-roe-de-2-mundos"},
                 {"日本語", "-"},
                 {"a__b--c", "a__b--c"},
                 {"x / y.z", "x-y-z"},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(Download::safeName(c.name), c.safe) << c.name;
}

// A saved item is a UUID folder holding base + extension; nothing hidden is left behind.
TEST_F(DownloadTest, SaveNative) {
    const fs::path downloads = tmp.path / "data/downloads";
    // The 70 letters are cut to 58, then a dash and six hexadecimal digits follow, which makes 65
    // characters before the extension. Neither "data" nor "downloads" exists yet; save() creates
    // them.
    auto d = make(native(std::string(70, 'a')));
    auto saved = d->save(downloads);
    ASSERT_TRUE(saved) << saved.error().text;
    // The match holds iterators into *saved, so that string must stay unchanged while m is in use.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        *saved, m,
        std::regex(
            "([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})/(a{58})-([0-9a-f]{6})\\.qmodel")))
        << *saved;
    std::string uuid = Ascii::lower(m[1].str());
    // The digits in the file name are the first six of the folder's UUID, in lower case.
    EXPECT_EQ(m[3].str(), uuid.substr(0, 6));
    EXPECT_EQ(listing(downloads), std::vector<std::string>{m[1].str()});
    EXPECT_EQ(listing(downloads / m[1].str()).size(), 1u);
    EXPECT_EQ(Files::read(downloads / *saved, 1 << 20), d->bytes);

    // The name shrinks to "-", and the dash before the digits makes it "--".
    auto foreign = make(native("日本"))->save(downloads);
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(std::regex_match(*foreign, std::regex("[0-9A-F-]{36}/--[0-9a-f]{6}\\.qmodel"))) << *foreign;
}

// A sprite's document names its sheet by its path inside the downloads folder.
TEST_F(DownloadTest, SaveSpriteAndMesh) {
    const fs::path downloads = tmp.path / "downloads";
    auto d = make(sprite(test::patternPng(8, 8)));
    auto saved = d->save(downloads);
    ASSERT_TRUE(saved) << saved.error().text;
    ASSERT_TRUE(saved->ends_with(".qmodel"));
    // Seven is the length of ".qmodel". The stem keeps the UUID folder, since save() returns a
    // path relative to the downloads folder.
    const std::string stem = saved->substr(0, saved->size() - 7);
    auto document = Files::readText(downloads / *saved, 1 << 20);
    // The raw text must hold the slash as "\/", while the parsed value below holds a plain one.
    EXPECT_NE(document->find("\"image\":\"" + std::regex_replace(stem, std::regex("/"), "\\/") + ".png\""),
              std::string::npos)
        << *document;
    EXPECT_EQ(Json::parse(*document)["image"], stem + ".png");
    // The two fallbacks differ on purpose: if both the file and the texture were missing, equal
    // defaults would let the check pass.
    EXPECT_EQ(Files::read(downloads / (stem + ".png"), 1 << 20).value_or(Bytes{}),
              d->texture.value_or(Bytes{1}));

    Json sdk = Json::parse(R"({"kind":"sdk","name":"Roca","model":{"vertices":[],"triangles":[]}})");
    sdk["png"] = Base64::encode(test::patternPng(2, 2));
    auto mesh = make(sdk)->save(downloads);
    ASSERT_TRUE(mesh);
    EXPECT_TRUE(mesh->ends_with(".json"));
    EXPECT_TRUE(fs::exists(downloads / (mesh->substr(0, mesh->size() - 5) + ".png")));
}

// Every failing step leaves the downloads folder as it was.
TEST_F(DownloadTest, FailedSaveLeavesNothing) {
    auto d = make(sprite(test::patternPng(8, 8)));
    tmp.write("blocked", "a file where a folder should be");
    // The first path is itself a file, the second has that file as its parent.
    EXPECT_FALSE(d->save(tmp.path / "blocked"));
    EXPECT_FALSE(d->save(tmp.path / "blocked" / "downloads"));

    // Writing the content file fails (the sheet is small, the document is not).
    Json big = sprite(test::patternPng(8, 8));
    big["model"]["clips"] = std::string(200000, 'x');
    auto heavy = make(big);
    ASSERT_TRUE(heavy);
    const fs::path downloads = tmp.path / "downloads";
    fs::create_directories(downloads);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignoring it makes
    // the write fail with EFBIG, the code expected in the message below.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 200000
    // letters of "clips" exceed it, the 8 by 8 sheet does not. Limit and signal handler are
    // restored before the assertions, because a failed ASSERT returns at once and would leave both
    // changed for later tests.
    small.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto failed = heavy->save(downloads);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "Could not save the download in " + downloads.string() + " (" + std::strerror(EFBIG) + ").");
    EXPECT_TRUE(listing(downloads).empty());
}

// A broken downloads link or a read-only folder is named with what to do, in both languages.
TEST_F(DownloadTest, SaveErrorsNameTheFolder) {
    auto d = make(native("Roca"));
    const fs::path dangling = tmp.path / "dangling";
    fs::create_symlink(tmp.path / "gone", dangling);
    EXPECT_EQ(d->save(dangling).error().text, "The downloads folder " + dangling.string() +
                                                  " does not exist or is a broken link. Create it or choose "
                                                  "another one.");
    const fs::path locked = tmp.path / "locked";
    fs::create_directories(locked);
    // The folder can still be listed and entered, but nothing can be created in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(locked.c_str(), W_OK) != 0) { // root writes anywhere
        EXPECT_EQ(d->save(locked).error().text, "The downloads folder " + locked.string() +
                                                    " cannot be written to. Check its permissions.");
        // The same Download now reports in Spanish, so the text is chosen when save() fails, not
        // when the copy is made. SetUp selects English again for the next test.
        Language::save(MorvoLanguage::es);
        EXPECT_EQ(d->save(locked).error().text, "No se puede escribir en la carpeta de descargas " +
                                                    locked.string() + ". Revisa sus permisos.");
    }
    fs::permissions(locked, fs::perms::owner_all);
}

// A staging folder left by a killed run is removed at the next save; one of this run is kept.
TEST_F(DownloadTest, StaleStagingRemovedOnSave) {
    const fs::path downloads = tmp.path / "downloads";
    const fs::path stale = downloads / Files::partialName("0D3A1C4E-0000-4000-8000-000000000000");
    const fs::path current = downloads / Files::partialName("0D3A1C4E-1111-4000-8000-000000000000");
    fs::create_directories(stale);
    fs::create_directories(current);
    tmp.write("downloads/" + stale.filename().string() + "/half.qmodel", std::string(1000, 'x'));
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The time is set last, because writing half.qmodel into the folder would renew it. The other
    // staging folder keeps its fresh time.
    fs::last_write_time(stale, old);
    auto saved = make(native("Roca"))->save(downloads);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(current));
    // The two entries are the kept staging folder and the UUID folder of the new download.
    EXPECT_EQ(listing(downloads).size(), 2u);
}

} // namespace
} // namespace morvo
