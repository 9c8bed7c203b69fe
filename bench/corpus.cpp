/*
 * Writes made-up game projects to disk, with every size and cross-reference drawn from one seeded
 * generator. Corpus::generate splits the models over several projects, while Corpus::repository
 * writes a single larger one and surrounds it with bulk files. Both describe the shape in a Layout
 * and hand it to project, which writes models and registry first, then meshes, then the game data
 * and scripts that name them. The names collected in the early steps are what the later steps pick
 * from, so that order matters. The same Random is passed by reference through all of it, so
 * adding, removing or moving one draw changes everything generated after it.
 */
#include "corpus.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

namespace morvo::bench {
namespace fs = std::filesystem;

namespace {

// splitmix64: the same sequence on every platform and standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // Only the state carries over between calls: it moves by a fixed odd step, wrapping in
    // unsigned arithmetic, and the mixing works on a copy. The sequence therefore repeats only
    // after 2^64 draws.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must be above zero, since zero would divide by zero; a caller picking from a list needs at
    // least one element in it.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // Both ends are included: between(1, 4) is 1 + below(4), so 1, 2, 3 or 4.
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    // Appends a number from -10.000 to 9.999, built from whole thousandths so that no
    // floating-point formatting is involved. The sign is written on its own because the whole part
    // of a small negative is 0: -42 becomes "-0.042".
    void fraction(std::string& out) {
        const int v = below(20000) - 10000;
        if (v < 0)
            out += '-';
        const int a = std::abs(v);
        out += std::to_string(a / 1000);
        out += '.';
        std::string f = std::to_string(a % 1000);
        // The remainder has one to three digits, so the count cannot go below zero; 42 gets one
        // zero in front and reads as 042.
        out.append(3 - f.size(), '0');
        out += f;
    }

private:
    std::uint64_t state_;
};

// Creates missing parent folders and replaces an existing file. Binary mode matters for the image
// bytes and for scripts that mix line endings.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string pad(int n, int width = 4) {
    std::string s = std::to_string(n);
    // The min stops the count of zeros from going negative: 7 gives "0007", while 12345 is longer
    // than the width and stays whole.
    return std::string(width - std::min<int>(width, s.size()), '0') + s;
}

// A geometry payload of about `bytes` bytes: parts with vertices and faces.
std::string geometry(Random& r, size_t bytes) {
    std::string out = "\"parts\":[";
    int part = 0;
    size_t start = out.size();
    // The size is tested only before a part begins, so the payload overshoots by up to one part,
    // roughly 11 KB at 400 vertices.
    while (out.size() - start < bytes) {
        if (part)
            out += ',';
        out += "{\"name\":\"part" + std::to_string(part++) + "\",\"material\":\"m" +
               std::to_string(r.below(12)) + "\",\"vertices\":[";
        const int count = r.between(60, 400);
        // Three numbers per vertex, written as one flat array.
        for (int i = 0; i < count * 3; ++i) {
            if (i)
                out += ',';
            r.fraction(out);
        }
        out += "],\"faces\":[";
        for (int i = 0; i < count; ++i) {
            if (i)
                out += ',';
            // Below count, so the index names a vertex of this same part.
            out += std::to_string(r.below(count));
        }
        out += "]}";
    }
    out += ']';
    return out;
}

std::string png(Random& r, size_t bytes) {
    // Only the eight signature bytes are real PNG; random bytes follow, so the file has the type's
    // opening but cannot be decoded as an image.
    std::string out = "\x89PNG\r\n\x1a\n";
    while (out.size() < bytes)
        out.push_back(static_cast<char>(r.next() & 0xFF));
    return out;
}

// What differs between the shapes: how many meshes, game data documents and client scripts a
// project of `models` models holds, and where they lie.
struct Layout {
    int meshes = 0;
    std::function<std::string(int)> meshFolder; // ends with "/"
    int documents = 0;
    std::function<std::string(int)> documentPath;
    int unitsLeast = 120, unitsMost = 260; // units per game data document
    int scripts = 0;
    int scriptLines = 60;
    bool packages = true; // node_modules, build outputs, hidden files and links in the project
    // Game data names meshes by their own paths; otherwise as "sdk/meshes/props/<name>.json",
    // which misses the half of them kept elsewhere.
    bool meshesByPath = false;
};

Layout projectLayout(int models) {
    Layout l;
    // For 500 models this gives 125 meshes, 83 documents and 41 scripts.
    l.meshes = std::max(1, models / 4);
    l.meshFolder = [](int i) { return "sdk/meshes/" + std::string(i % 2 ? "env/" : "props/"); };
    // Seven is the number of section folders below, so even a tiny project has a document in each.
    l.documents = std::max(7, models / 6);
    l.documentPath = [](int d) {
        static const char* sections[] = {"levels", "reserve", "tests", "design", "ui", "islands", "economy"};
        // Every third document goes one folder deeper: 3 becomes design/chapter3/data_0003.json,
        // while 4 becomes ui/data_0004.json.
        return std::string(sections[d % 7]) + "/" + (d % 3 ? "" : "chapter" + std::to_string(d % 5) + "/") +
               "data_" + pad(d) + ".json";
    };
    l.scripts = std::max(2, models / 12);
    return l;
}

// The project named `name` whose registry is in `game`.
void project(const std::string& name, const fs::path& game, int models, bool faults, Random& r,
             const Layout& layout) {
    const int figures = models * 30 / 100, pieces = models * 40 / 100,
              sprites = std::max(1, models * 5 / 100);
    // Props take what the rounded-down shares leave, so the kinds add up to `models`: 500 gives
    // 150 figures, 200 pieces, 25 sprites and 125 props.
    const int props = models - figures - pieces - sprites;
    const int meshes = layout.meshes;
    std::vector<std::string> keys;       // registry keys
    std::vector<std::string> modelPaths; // every model path
    std::vector<std::string> meshNames;
    std::vector<std::string> meshPaths;
    std::string registry = "{\"name\":\"" + name + "\",\"version\":3,\"assets\":{";
    // Adds one entry to the registry text, which stays open until all models are written. The
    // comma depends on keys still being empty, so the key is pushed after the text is appended.
    auto reg = [&](const std::string& key, const std::string& path) {
        registry += (keys.empty() ? "\"" : ",\"") + key + "\":\"" + path + "\"";
        keys.push_back(key);
    };
    // Pieces come before figures because figures refer to them by number.
    for (int i = 0; i < pieces; ++i) {
        const std::string path = "models/pieces/piece_" + pad(i) + ".qmodel";
        reg("piece_" + pad(i), path);
        modelPaths.push_back(path);
        put(game / path, "{\"name\":\"Piece " + std::to_string(i) + "\",\"id\":\"piece_" + pad(i) +
                             "\",\"kind\":\"piece\"," + geometry(r, r.between(20000, 70000)) + "}");
    }
    for (int i = 0; i < figures; ++i) {
        const std::string path = "models/figures/hero_" + pad(i) + ".qmodel";
        const std::string key = "hero_" + pad(i);
        std::string doc =
            "{\"name\":\"Hero " + std::to_string(i) + "\",\"id\":\"" + key + "\",\"kind\":\"figure\"";
        // A base is drawn only from lower numbers, so chains of bases cannot form a loop and
        // hero_0000 has none. About two in three of the others get one.
        if (i > 0 && r.below(3))
            doc += ",\"base\":\"hero_" + pad(r.below(i)) + "\"";
        doc += ",\"pieces\":[";
        // One to four pieces, each drawn independently, so a figure may name the same piece twice.
        // Half are plain strings and half are objects with a slot, which gives a reader both forms
        // to handle.
        const int n = r.between(1, 4);
        for (int p = 0; p < n; ++p)
            doc += std::string(p ? "," : "") +
                   (r.below(2) ? "\"piece_" + pad(r.below(pieces)) + "\""
                               : "{\"piece\":\"piece_" + pad(r.below(pieces)) + "\",\"slot\":\"hand\"}");
        doc += "],\"lod\":{\"medium\":\"models/figures/hero_" + pad(i) + "_mid.qmodel\",\"far\":\"piece_" +
               pad(r.below(pieces)) + "\"},";
        doc += "\"humanoid\":" + std::string(r.below(2) ? "true" : "{}") + "," +
               geometry(r, r.between(40000, 110000)) + "}";
        reg(key, path);
        modelPaths.push_back(path);
        put(game / path, doc);
    }
    for (int i = 0; i < props; ++i) {
        const std::string path =
            "props/" + std::string(i % 3 ? "world" : "town") + "/prop_" + pad(i) + ".qmodel";
        // Only even props are registered, yet all of them enter modelPaths, so the odd ones can be
        // named by path but not by key.
        if (i % 2 == 0)
            reg("prop_" + pad(i), path);
        modelPaths.push_back(path);
        // One in fifty is broken, as in a real tree.
        std::string doc = "{\"name\":\"Prop " + std::to_string(i) + "\",\"kind\":\"prop\"," +
                          geometry(r, r.between(15000, 60000)) + "}";
        // Cutting the text in half loses the closing braces, so it no longer parses as JSON. With
        // 125 props this hits numbers 49 and 99.
        if (faults && i % 50 == 49)
            doc.resize(doc.size() / 2);
        put(game / path, doc);
    }
    for (int i = 0; i < sprites; ++i) {
        const std::string sheet = "sprites/sheet_" + pad(i) + ".png";
        put(game / sheet, png(r, r.between(4000, 30000)));
        const std::string path = "sprites/run_" + pad(i) + ".qmodel";
        modelPaths.push_back(path);
        // Sprites are not registered either. The image path is relative to the game folder, not to
        // the sprite's own file.
        put(game / path, "{\"name\":\"Run " + std::to_string(i) + "\",\"kind\":\"sprite\",\"image\":\"" +
                             sheet + "\",\"frame\":[32,32],\"fps\":12}");
    }
    // Closes the assets object and then the document; meshes and game data get no registry entry.
    registry += "}}";
    put(game / "project.quon.json", registry);
    for (int i = 0; i < meshes; ++i) {
        const std::string name = "rock_" + pad(i);
        meshNames.push_back(name);
        const std::string folder = layout.meshFolder(i);
        std::string doc = "{\"name\":\"" + name + "\",\"vertices\":[";
        const int count = r.between(800, 2600);
        for (int v = 0; v < count * 3; ++v) {
            if (v)
                doc += ',';
            r.fraction(doc);
        }
        doc += "],\"triangles\":[";
        for (int t = 0; t < count; ++t)
            doc += std::string(t ? "," : "") + std::to_string(r.below(count));
        doc += "]}";
        put(game / (folder + name + ".json"), doc);
        // The texture shares the mesh's folder and stem and differs only in extension.
        put(game / (folder + name + ".png"), png(r, r.between(2000, 20000)));
        // Pushed once per mesh like meshNames, so one index finds the same mesh in both lists.
        meshPaths.push_back(folder + name + ".json");
    }
    const auto meshTarget = [&](int k) {
        return layout.meshesByPath ? meshPaths[k] : "sdk/meshes/props/" + meshNames[k] + ".json";
    };
    // Game data in every section folder.
    for (int d = 0; d < layout.documents; ++d) {
        const std::string path = layout.documentPath(d);
        std::string doc = "{\"title\":\"Data " + std::to_string(d) + "\",\"version\":2,\"units\":[";
        const int units = r.between(layout.unitsLeast, layout.unitsMost);
        for (int u = 0; u < units; ++u) {
            if (u)
                doc += ',';
            // Needs at least one registered key. The statement stops at "speed" because fraction
            // appends straight to doc, and the same split recurs at "power" below.
            doc += "{\"name\":\"Unit " + std::to_string(u) + "\",\"model\":\"" + keys[r.below(keys.size())] +
                   "\",\"level\":" + std::to_string(r.below(90)) +
                   ",\"stats\":{\"hp\":" + std::to_string(r.below(900)) + ",\"speed\":";
            r.fraction(doc);
            doc += "},\"loot\":{\"offered\":[\"" + keys[r.below(keys.size())] + "\"],\"weight\":0.5}";
            // The optional fields follow the unit number: even ones get hair_model, multiples of 5
            // get mix and multiples of 7 get prop. Unit 35 has mix and prop but no hair_model;
            // unit 70 has all three.
            if (u % 2 == 0)
                doc += ",\"hair_model\":\"" + modelPaths[r.below(modelPaths.size())] + "\"";
            doc += ",\"abilities\":[";
            // Abilities name no model; they are bulk that a reader must get through between
            // references.
            for (int a = 0; a < 6; ++a) {
                doc += std::string(a ? "," : "") + "{\"id\":\"ability" + std::to_string(r.below(300)) +
                       "\",\"power\":";
                r.fraction(doc);
                doc += ",\"cooldown\":" + std::to_string(r.below(60)) +
                       ",\"enabled\":" + (r.below(2) ? "true" : "false") + "}";
            }
            doc += "]";
            if (u % 5 == 0)
                doc += ",\"mix\":\"" + keys[r.below(keys.size())] + "\"";
            if (u % 7 == 0)
                doc += ",\"prop\":{\"id\":\"p" + std::to_string(u) + "\",\"models\":[\"" +
                       modelPaths[r.below(modelPaths.size())] + "\",\"" +
                       meshTarget(r.below(meshNames.size())) + "\"]}";
            // None of these strings equals a registry key or a model path.
            doc += ",\"tags\":[\"a\",\"b\",\"unused\"],\"text\":\"A line of flavour text that is not a "
                   "model.\"}";
        }
        doc += "]}";
        put(game / path, doc);
    }
    if (faults)
        put(game / "levels/broken_save.json", "{\"units\":[");
    // Client scripts quoting model paths and mesh names; scripts elsewhere are ignored.
    for (int s = 0; s < layout.scripts; ++s) {
        std::string ts = "// generated\nimport { load } from \"./engine\";\r\n";
        // Lines rotate through a full model path in single quotes, a bare mesh name in backquotes
        // and a constant naming nothing, so 60 lines give 20 of each. Line endings are mixed
        // within one file.
        for (int l = 0; l < layout.scriptLines; ++l) {
            if (l % 3 == 0)
                ts += "load('" + modelPaths[r.below(modelPaths.size())] + "');\n";
            else if (l % 3 == 1)
                ts += "spawn(`" + meshNames[r.below(meshNames.size())] + "`, \"idle\");\r\n";
            else
                ts += "const x" + std::to_string(l) + " = " + std::to_string(r.below(1000)) + ";\n";
        }
        put(game / ("client/scene_" + pad(s) + ".ts"), ts);
        // The same text as the client script, so reading it as well would count the same names
        // twice.
        put(game / ("src/tool_" + pad(s) + ".ts"), ts);
    }
    // Corpus::repository stops here and adds its own surroundings through repositoryNoise.
    if (!layout.packages)
        return;
    // Noise.
    for (int i = 0; i < 60; ++i) {
        // Names a real figure key once the project has figures, so entering this folder would show
        // up as extra references.
        put(game / ("node_modules/pkg" + std::to_string(i) + "/package.json"),
            "{\"name\":\"pkg\",\"model\":\"hero_0000\"}");
        put(game / ("node_modules/pkg" + std::to_string(i) + "/index.ts"),
            "export const a = 'models/x.qmodel';\n");
    }
    for (int i = 0; i < 20; ++i) {
        put(game / ("build/out/model_" + pad(i) + ".qmodel"), "{\"name\":\"copy\"}");
        put(game / ("dist/bundle_" + pad(i) + ".json"), "{\"model\":\"hero_0000\"}");
        put(game / (".cache/tmp_" + pad(i) + ".qmodel"), "{}");
        put(game / ("art/concept_" + pad(i) + ".PNG"), png(r, 3000));
    }
    put(game / ".hidden.json", "{\"model\":\"hero_0000\"}");
    put(game / "README.md", "Game project.\n");
    std::error_code ec;
    // Failure to create a link is ignored and the corpus simply lacks it. The target is built from
    // `game`, so the folder given to the generator should be absolute: a relative target is
    // resolved from the link's own folder.
    fs::create_symlink(game / modelPaths.front(), game / "models/link.qmodel", ec);
    fs::create_directory_symlink(game / "models", game / "linked_models", ec);
}

// Bytes no scan parses (audio, layered art, object files), quickly made.
std::string filler(Random& r, size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; i += 8) {
        // One draw fills eight bytes, lowest first, so the result does not depend on the machine's
        // byte order. The inner bound handles the tail: for 20 bytes the third draw writes only
        // four.
        const std::uint64_t v = r.next();
        for (size_t k = 0; k < 8 && i + k < bytes; ++k)
            out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

// Of `count` at 2,000 models, as many for `models`, at least `least`.
int scaled(int count, int models, int least = 1) {
    // The product is taken in 64 bits so that a large model count does not overflow int.
    // scaled(450, 500) is 112, while scaled(30, 50) would round to 0 and is raised to 1.
    return std::max(least, static_cast<int>(static_cast<long long>(count) * models / 2000));
}

// What a game repository holds beside its assets: engine code, build outputs and packages (which
// the scan does not enter), audio, layered art, documentation and tools (walked, not parsed).
void repositoryNoise(const fs::path& top, int models, Random& r) {
    static const char* kinds[] = {"ui", "combat", "ambience", "voice", "foley"};
    for (int i = 0; i < scaled(450, models); ++i)
        put(top / ("audio/sfx/" + std::string(kinds[i % 5]) + "/set_" + pad(i % 17) + "/clip_" + pad(i) +
                   (i % 4 ? ".wav" : ".ogg")),
            filler(r, r.between(40000, 160000)));
    for (int i = 0; i < scaled(30, models); ++i)
        put(top / ("audio/music/track_" + pad(i) + ".ogg"), filler(r, r.between(200000, 400000)));
    for (int i = 0; i < scaled(250, models); ++i)
        put(top / ("art/textures/" + std::string(kinds[i % 5]) + "/tex_" + pad(i) + ".png"),
            png(r, r.between(8000, 40000)));
    for (int i = 0; i < scaled(120, models); ++i)
        put(top / ("art/source/characters/set_" + pad(i % 9) + "/layered_" + pad(i) + ".psd"),
            filler(r, r.between(60000, 180000)));
    for (int i = 0; i < scaled(280, models); ++i) {
        std::string md = "# Page " + std::to_string(i) + "\n\n";
        // A new limit is drawn on every pass, so a page ends once its length reaches the latest
        // draw. It has at least 2,000 bytes and passes 9,000 by less than one line.
        while (md.size() < static_cast<size_t>(r.between(2000, 9000)))
            md += "The level streams its props from `models/` and the meshes from `props/meshes/`.\n";
        put(top / ("docs/design/chapter_" + pad(i % 12) + "/page_" + pad(i) + ".md"), md);
    }
    for (int i = 0; i < scaled(500, models); ++i) {
        std::string code = "// engine module\n#include \"core.h\"\n";
        while (code.size() < static_cast<size_t>(r.between(3000, 12000)))
            code += "static int step_" + std::to_string(code.size()) + "(int a) { return a * 3 + 1; }\n";
        put(top / ("engine/src/module_" + pad(i % 40) + "/unit_" + pad(i) + (i % 3 ? ".cpp" : ".h")), code);
    }
    for (int i = 0; i < scaled(200, models); ++i)
        put(top / ("build/obj/unit_" + pad(i) + ".o"), filler(r, r.between(20000, 60000)));
    // Even numbers get a .json name over random bytes, so a scan that entered dist would meet
    // documents it cannot parse.
    for (int i = 0; i < scaled(40, models); ++i)
        put(top / ("dist/pack_" + pad(i) + (i % 2 ? ".pak" : ".json")), filler(r, r.between(50000, 150000)));
    for (int i = 0; i < scaled(80, models); ++i) {
        put(top / ("client/styles/view_" + pad(i) + ".css"), ".view { margin: 0; }\n");
        put(top / ("tools/scripts/task_" + pad(i) + ".py"), "print('models/hero.qmodel')\n");
    }
    put(top / "README.md", "The game.\n");
    // Lists the two output folders that were filled above.
    put(top / ".gitignore", "build/\ndist/\n");
}

} // namespace

fs::path Corpus::repository(const fs::path& folder, int models, std::uint64_t seed) {
    Random r(seed);
    const fs::path top = folder / "game";
    Layout l;
    // For 2,000 models: 250 meshes, 261 documents and 80 scripts of 600 lines.
    l.meshes = std::max(1, models / 8);
    l.meshFolder = [](int i) {
        static const char* biomes[] = {"desert", "forest", "coast", "caves"};
        // Both choices come from the same number, so art holds only forest and caves, and props
        // only desert and coast. Mesh 3 goes to art/meshes/caves/set_0003/.
        return (i % 2 ? "art/meshes/" : "props/meshes/") + std::string(biomes[i % 4]) + "/set_" + pad(i % 7) +
               "/";
    };
    l.documents = std::max(7, models * 261 / 2000);
    l.documentPath = [](int d) {
        static const char* sections[] = {"levels", "design", "islands", "economy", "ui", "reserve", "tests"};
        const std::string section = sections[d % 7];
        // These two sections nest three levels deeper: document 9 becomes
        // islands/world_1/zone_3/area_0/data_0009.json.
        if (section == "levels" || section == "islands")
            return section + "/world_" + std::to_string(d % 4) + "/zone_" + std::to_string(d % 6) + "/area_" +
                   std::to_string(d % 3) + "/data_" + pad(d) + ".json";
        return section + "/" + (d % 3 ? "" : "chapter" + std::to_string(d % 5) + "/") + "data_" + pad(d) +
               ".json";
    };
    l.unitsLeast = 160;
    l.unitsMost = 320;
    l.scripts = std::max(2, models / 25);
    l.scriptLines = 600;
    l.packages = false;
    l.meshesByPath = true;
    // Runs before the noise on the same generator, so a change to the noise leaves the project's
    // own files as they were.
    project("Game", top, models, false, r, l);
    repositoryNoise(top, models, r);
    return top;
}

std::vector<fs::path> Corpus::generate(const fs::path& folder, int models, bool faults, std::uint64_t seed) {
    Random r(seed);
    std::vector<fs::path> out;
    // Rounds up, so 501 models already make two projects, and at least one is made.
    const int projects = std::max(1, (models + 499) / 500);
    for (int p = 0; p < projects; ++p) {
        // The remainder goes one each to the first projects: 1001 models split into 334, 334 and
        // 333.
        const int share = models / projects + (p < models % projects ? 1 : 0);
        const fs::path top = folder / ("Project" + std::to_string(p + 1));
        project(top.filename().string(), top / "game", share, faults, r, projectLayout(share));
        // The caller gets the outer folder, while the registry lies in "game" below it.
        out.push_back(top);
    }
    return out;
}

} // namespace morvo::bench
