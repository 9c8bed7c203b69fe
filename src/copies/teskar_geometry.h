#pragma once
// The Teskar engine's geometry budget: one checker per engine copy, its triangle budget shared by
// every part and mesh of that copy.
#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <map>
#include <string>

namespace morvo {

struct TeskarGeometry {
    static constexpr std::int64_t triangleBudget = 6000;
    static constexpr std::int64_t maxVertices = 8192;
    static constexpr double maxCoordinate = 65536;

    std::int64_t trianglesLeft = triangleBudget;
    // The whole model's triangles, when the caller counted them (`triangles`): the refusal then
    // says how far over the budget the model is.
    std::int64_t modelTriangles = 0;

    // What the parts of a model cost together: each shape's cost, each mesh's triangle count.
    static std::int64_t triangles(const Json& parts);

    // Triangle cost of each primitive shape; "mesh" costs its own triangle count.
    static const std::map<std::string, std::int64_t, std::less<>>& costs();

    // {"vertices", "triangles"} checked and every other key dropped; lowers the budget.
    Result<Json> mesh(const Json& mesh);
    // An engine part: "shape", "color", "position", "size", optional "rotation_deg", and for
    // meshes "vertices" and "triangles"; lowers the budget.
    Result<Json> part(const Json& part);
};

} // namespace morvo
