#include "corpus.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace morvo::bench {
namespace fs = std::filesystem;

namespace {

// splitmix64: the same sequence on every platform and standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    void fraction(std::string& out) {
        const int v = below(20000) - 10000;
        if (v < 0)
            out += '-';
        const int a = std::abs(v);
        out += std::to_string(a / 1000);
        out += '.';
        std::string f = std::to_string(a % 1000);
        out.append(3 - f.size(), '0');
        out += f;
    }

private:
    std::uint64_t state_;
};

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string pad(int n, int width = 4) {
    std::string s = std::to_string(n);
    return std::string(width - std::min<int>(width, s.size()), '0') + s;
}

// A geometry payload of about `bytes` bytes: parts with vertices and faces.
std::string geometry(Random& r, size_t bytes) {
    std::string out = "\"parts\":[";
    int part = 0;
    size_t start = out.size();
    while (out.size() - start < bytes) {
        if (part)
            out += ',';
        out += "{\"name\":\"part" + std::to_string(part++) + "\",\"material\":\"m" +
               std::to_string(r.below(12)) + "\",\"vertices\":[";
        const int count = r.between(60, 400);
        for (int i = 0; i < count * 3; ++i) {
            if (i)
                out += ',';
            r.fraction(out);
        }
        out += "],\"faces\":[";
        for (int i = 0; i < count; ++i) {
            if (i)
                out += ',';
            out += std::to_string(r.below(count));
        }
        out += "]}";
    }
    out += ']';
    return out;
}

std::string png(Random& r, size_t bytes) {
    std::string out = "\x89PNG\r\n\x1a\n";
    while (out.size() < bytes)
        out.push_back(static_cast<char>(r.next() & 0xFF));
    return out;
}

void project(const fs::path& top, int models, bool faults, Random& r) {
    const fs::path game = top / "game";
    const int figures = models * 30 / 100, pieces = models * 40 / 100,
              sprites = std::max(1, models * 5 / 100);
    const int props = models - figures - pieces - sprites;
    const int meshes = std::max(1, models / 4);
    std::vector<std::string> keys;       // registry keys
    std::vector<std::string> modelPaths; // every model path
    std::vector<std::string> meshNames;
    std::string registry = "{\"name\":\"" + top.filename().string() + "\",\"version\":3,\"assets\":{";
    auto reg = [&](const std::string& key, const std::string& path) {
        registry += (keys.empty() ? "\"" : ",\"") + key + "\":\"" + path + "\"";
        keys.push_back(key);
    };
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
        if (i > 0 && r.below(3))
            doc += ",\"base\":\"hero_" + pad(r.below(i)) + "\"";
        doc += ",\"pieces\":[";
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
        if (i % 2 == 0)
            reg("prop_" + pad(i), path);
        modelPaths.push_back(path);
        // One in fifty is broken, as in a real tree.
        std::string doc = "{\"name\":\"Prop " + std::to_string(i) + "\",\"kind\":\"prop\"," +
                          geometry(r, r.between(15000, 60000)) + "}";
        if (faults && i % 50 == 49)
            doc.resize(doc.size() / 2);
        put(game / path, doc);
    }
    for (int i = 0; i < sprites; ++i) {
        const std::string sheet = "sprites/sheet_" + pad(i) + ".png";
        put(game / sheet, png(r, r.between(4000, 30000)));
        const std::string path = "sprites/run_" + pad(i) + ".qmodel";
        modelPaths.push_back(path);
        put(game / path, "{\"name\":\"Run " + std::to_string(i) + "\",\"kind\":\"sprite\",\"image\":\"" +
                             sheet + "\",\"frame\":[32,32],\"fps\":12}");
    }
    registry += "}}";
    put(game / "project.quon.json", registry);
    for (int i = 0; i < meshes; ++i) {
        const std::string name = "rock_" + pad(i);
        meshNames.push_back(name);
        const std::string folder = "sdk/meshes/" + std::string(i % 2 ? "env/" : "props/");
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
        put(game / (folder + name + ".png"), png(r, r.between(2000, 20000)));
    }
    // Game data in every section folder.
    const char* sections[] = {"levels", "reserve", "tests", "design", "ui", "islands", "economy"};
    const int documents = std::max(7, models / 6);
    for (int d = 0; d < documents; ++d) {
        const std::string path = std::string(sections[d % 7]) + "/" +
                                 (d % 3 ? "" : "chapter" + std::to_string(d % 5) + "/") + "data_" + pad(d) +
                                 ".json";
        std::string doc = "{\"title\":\"Data " + std::to_string(d) + "\",\"version\":2,\"units\":[";
        const int units = r.between(120, 260);
        for (int u = 0; u < units; ++u) {
            if (u)
                doc += ',';
            doc += "{\"name\":\"Unit " + std::to_string(u) + "\",\"model\":\"" + keys[r.below(keys.size())] +
                   "\",\"level\":" + std::to_string(r.below(90)) +
                   ",\"stats\":{\"hp\":" + std::to_string(r.below(900)) + ",\"speed\":";
            r.fraction(doc);
            doc += "},\"loot\":{\"offered\":[\"" + keys[r.below(keys.size())] + "\"],\"weight\":0.5}";
            if (u % 2 == 0)
                doc += ",\"hair_model\":\"" + modelPaths[r.below(modelPaths.size())] + "\"";
            doc += ",\"abilities\":[";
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
                       modelPaths[r.below(modelPaths.size())] + "\",\"sdk/meshes/props/" +
                       meshNames[r.below(meshNames.size())] + ".json\"]}";
            doc += ",\"tags\":[\"a\",\"b\",\"unused\"],\"text\":\"A line of flavour text that is not a "
                   "model.\"}";
        }
        doc += "]}";
        put(game / path, doc);
    }
    if (faults)
        put(game / "levels/broken_save.json", "{\"units\":[");
    // Client scripts quoting model paths and mesh names; scripts elsewhere are ignored.
    for (int s = 0; s < std::max(2, models / 12); ++s) {
        std::string ts = "// generated\nimport { load } from \"./engine\";\r\n";
        for (int l = 0; l < 60; ++l) {
            if (l % 3 == 0)
                ts += "load('" + modelPaths[r.below(modelPaths.size())] + "');\n";
            else if (l % 3 == 1)
                ts += "spawn(`" + meshNames[r.below(meshNames.size())] + "`, \"idle\");\r\n";
            else
                ts += "const x" + std::to_string(l) + " = " + std::to_string(r.below(1000)) + ";\n";
        }
        put(game / ("client/scene_" + pad(s) + ".ts"), ts);
        put(game / ("src/tool_" + pad(s) + ".ts"), ts);
    }
    // Noise.
    for (int i = 0; i < 60; ++i) {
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
    fs::create_symlink(game / modelPaths.front(), game / "models/link.qmodel", ec);
    fs::create_directory_symlink(game / "models", game / "linked_models", ec);
}

} // namespace

std::vector<fs::path> Corpus::generate(const fs::path& folder, int models, bool faults, std::uint64_t seed) {
    Random r(seed);
    std::vector<fs::path> out;
    const int projects = std::max(1, (models + 499) / 500);
    for (int p = 0; p < projects; ++p) {
        const int share = models / projects + (p < models % projects ? 1 : 0);
        const fs::path top = folder / ("Project" + std::to_string(p + 1));
        project(top, share, faults, r);
        out.push_back(top);
    }
    return out;
}

} // namespace morvo::bench
