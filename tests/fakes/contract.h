/*
 * Compares posted bodies and answered replies with JSON schemas and describes the first mismatch
 * as text; no text means a fit. Contract looks up an action under its bridge, then walks schema
 * and value together, following references back into the parsed file. ContractReplies holds on to
 * replies as they are posted and judges them later in one pass, turning each mismatch into a test
 * failure. An unknown bridge name isn't a mismatch: the lookup throws.
 */
#pragma once
// The pages' contract with the two message handlers (frontend/contract/bridges.json), read from
// the source tree, and a checker for the part of JSON Schema it uses. The page tests read the same
// file, so a member renamed on one side fails the other side's tests.
#include "base/json.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace morvo::test {

// The file is read as bridges, then bridge name, then action name, and each action holds a "body"
// and a "reply" schema.
class Contract {
public:
    // Read once from the source tree (contract.cpp).
    static const Contract& bridges();

    std::vector<std::string> actions(const std::string& bridge) const {
        std::vector<std::string> names;
        for (const auto& [name, _] : root_.at("bridges").at(bridge).items())
            names.push_back(name);
        return names;
    }

    // Why a posted body breaks the contract, or nothing when it fits.
    std::optional<std::string> body(const std::string& bridge, const Json& body) const {
        if (!body.is_object() || !body.contains("action") || !body["action"].is_string())
            return "no action";
        const Json* action = find(bridge, body["action"].get<std::string>());
        if (!action)
            return "unknown action " + body["action"].dump();
        // Works on a copy without "action", because the schema describes only the other members
        // and would refuse it as unexpected.
        Json members = body;
        members.erase("action");
        // Copied so that the defaults below don't change the shared contract.
        Json schema = resolve(action->at("body"));
        if (!schema.contains("type"))
            schema["type"] = "object";
        // Body members are strict unless the schema says otherwise: with only "index" listed, a
        // body that also has "x" fails with an unexpected member. The default covers the top level
        // only; a nested object without this key accepts extras.
        if (!schema.contains("additionalProperties"))
            schema["additionalProperties"] = false;
        return check(schema, members, "body");
    }

    // Why an answered reply breaks the contract; errors are texts and always fit.
    std::optional<std::string> reply(const std::string& bridge, const std::string& action,
                                     const PostedReply& r) const {
        // An unanswered reply passes too, so this can't show that an answer ever came.
        if (!r.answered || r.error)
            return std::nullopt;
        const Json* entry = find(bridge, action);
        if (!entry)
            return "a value for unknown action " + action;
        // An answer without a value is checked as null, so the schema of such an action has to
        // allow null.
        return check(entry->at("reply"), r.value.value_or(Json(nullptr)), action + " reply");
    }

private:
    // A file that can't be opened leaves the text empty, and parsing that throws.
    explicit Contract(const std::string& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        root_ = Json::parse(text.str());
    }

    // Returns a pointer into root_, valid as long as this object, or null for an unknown action.
    // The contains test must come first, since indexing a const object needs an existing key.
    const Json* find(const std::string& bridge, const std::string& action) const {
        const Json& actions = root_.at("bridges").at(bridge);
        return actions.contains(action) ? &actions[action] : nullptr;
    }

    // Follows references until a schema has none; members beside "$ref" are ignored. The part
    // after '#' is a JSON pointer from the root, so "a.json#/x/y" looks up "/x/y". Without a '#',
    // find gives npos, adding one wraps to 0 and the whole text is used. The result may refer to
    // the argument itself, so the argument must outlive it.
    const Json& resolve(const Json& schema) const {
        if (!schema.is_object() || !schema.contains("$ref"))
            return schema;
        std::string ref = schema["$ref"].get<std::string>();
        return resolve(root_.at(Json::json_pointer(ref.substr(ref.find('#') + 1))));
    }

    static bool hasType(const Json& value, const std::string& type) {
        if (type == "object")
            return value.is_object();
        if (type == "array")
            return value.is_array();
        if (type == "string")
            return value.is_string();
        if (type == "boolean")
            return value.is_boolean();
        if (type == "null")
            return value.is_null();
        // A float with no fraction counts as an integer: 2.0 fits and 2.5 doesn't.
        if (type == "integer")
            return value.is_number_integer() ||
                   (value.is_number_float() &&
                    value.get<double>() == static_cast<double>(value.get<std::int64_t>()));
        if (type == "number")
            return value.is_number();
        // An unknown type name matches nothing, so a misspelt type shows up as a mismatch.
        return false;
    }

    // Tests one value and calls itself for options, items and members, stopping at the first
    // mismatch. The path grows on the way down, as in "body.views[2]", so the message names the
    // exact spot.
    std::optional<std::string> check(const Json& given, const Json& value, const std::string& at) const {
        const Json& schema = resolve(given);
        auto fail = [&](const std::string& why) {
            // Cuts the printed value to 200 bytes, which keeps a large image text out of the
            // message.
            return at + ": " + why + " in " + value.dump().substr(0, 200);
        };
        // The first fitting option settles the result, and other keywords beside "anyOf" are not
        // read. A body schema written this way must therefore set its own strictness in each
        // option.
        if (schema.contains("anyOf")) {
            for (const Json& option : schema["anyOf"])
                if (!check(option, value, at))
                    return std::nullopt;
            return fail("fits no option");
        }
        if (schema.contains("const") && value != schema["const"])
            return fail("not " + schema["const"].dump());
        if (schema.contains("enum") &&
            std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
            return fail("not one of " + schema["enum"].dump());
        if (schema.contains("type")) {
            const Json& type = schema["type"];
            bool ok = false;
            // A single type name is wrapped in an array so that one loop serves both forms;
            // matching one of the names is enough.
            for (const Json& t : type.is_array() ? type : Json::array({type}))
                ok = ok || hasType(value, t.get<std::string>());
            if (!ok)
                return fail("not of type " + type.dump());
        }
        // Both limits are inclusive, and keywords for numbers are skipped when the value is of
        // another kind.
        if (value.is_number()) {
            if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>())
                return fail("below the minimum");
            if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>())
                return fail("above the maximum");
        }
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            if (schema.contains("minLength") && text.size() < schema["minLength"].get<size_t>())
                return fail("too short");
            // The search accepts a match anywhere in the text, so a pattern for the whole text
            // needs its own ^ and $.
            if (schema.contains("pattern") &&
                !std::regex_search(text, std::regex(schema["pattern"].get<std::string>())))
                return fail("does not match " + schema["pattern"].get<std::string>());
            // Not a standard keyword: the string must itself hold JSON, which is checked against
            // the nested schema. Parsing runs without exceptions, so bad text gives a discarded
            // value and an ordinary mismatch.
            if (schema.contains("jsonText")) {
                Json inner = Json::parse(text, nullptr, false);
                if (inner.is_discarded())
                    return fail("not JSON text");
                if (auto why = check(schema["jsonText"], inner, at + " (text)"))
                    return why;
            }
        }
        if (value.is_array()) {
            if (schema.contains("minItems") && value.size() < schema["minItems"].get<size_t>())
                return fail("too few items");
            if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<size_t>())
                return fail("too many items");
            // One schema serves all the elements.
            if (schema.contains("items"))
                for (size_t i = 0; i < value.size(); ++i)
                    if (auto why = check(schema["items"], value[i], at + "[" + std::to_string(i) + "]"))
                        return why;
        }
        if (value.is_object()) {
            if (schema.contains("minProperties") && value.size() < schema["minProperties"].get<size_t>())
                return fail("too few members");
            // Required names are tested on their own, because the loop below sees only members
            // that are present.
            for (const Json& name : schema.value("required", Json::array()))
                if (!value.contains(name.get<std::string>()))
                    return fail("no member " + name.dump());
            const Json properties = schema.value("properties", Json::object());
            for (const auto& [name, member] : value.items()) {
                std::string where = at + "." + name;
                if (properties.contains(name)) {
                    if (auto why = check(properties[name], member, where))
                        return why;
                } else if (schema.contains("additionalProperties")) {
                    // An unlisted member is refused when this is false and checked when it is a
                    // schema; true, or leaving the key out, accepts it.
                    const Json& extra = schema["additionalProperties"];
                    if (extra == Json(false))
                        return fail("unexpected member \"" + name + "\"");
                    if (extra.is_object())
                        if (auto why = check(extra, member, where))
                            return why;
                }
            }
        }
        return std::nullopt;
    }

    Json root_;
};

// Replies collected by a fixture and checked against the contract when the test ends.
class ContractReplies {
public:
    explicit ContractReplies(std::string bridge) : bridge_(std::move(bridge)) {}
    // Bodies without a text action are left out, as there is no contract entry to look up for
    // them. Tests can therefore post malformed bodies freely.
    void add(const Json& body, std::shared_ptr<PostedReply> reply) {
        if (body.is_object() && body.contains("action") && body["action"].is_string())
            replies_.emplace_back(body["action"].get<std::string>(), std::move(reply));
    }
    // The actions that got a value (or an empty answer) back.
    std::vector<std::string> answered() const {
        // Names follow posting order, and an action answered twice appears twice.
        std::vector<std::string> names;
        for (const auto& [action, reply] : replies_)
            if (reply->answered && !reply->error)
                names.push_back(action);
        return names;
    }
    void check() const {
        // Each failure is recorded without stopping, so one run reports every broken reply.
        for (const auto& [action, reply] : replies_)
            if (auto why = Contract::bridges().reply(bridge_, action, *reply))
                ADD_FAILURE() << "the " << bridge_ << " bridge broke its contract: " << *why;
    }

private:
    std::string bridge_;
    // A list, not a map, so repeated posts of one action are all checked.
    std::vector<std::pair<std::string, std::shared_ptr<PostedReply>>> replies_;
};

} // namespace morvo::test
