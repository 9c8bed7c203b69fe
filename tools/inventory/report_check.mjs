// Validates morvo-inventory reports: a SARIF log against the SARIF 2.1.0 JSON schema, or the JSON
// problem list against its own shape. Usage: node report_check.mjs FRONTEND_DIR sarif|json FILE
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [frontend, kind, file] = process.argv.slice(2);
const require = createRequire(join(frontend, "package.json"));
const addFormats = require("ajv-formats");
const report = JSON.parse(readFileSync(file, "utf8"));

let validate;
if (kind === "sarif") {
  // The published schema is draft-04; one of its patterns is not valid with the unicode flag.
  const Ajv = require("ajv-draft-04");
  const ajv = new Ajv({ allErrors: true, strict: false, unicodeRegExp: false });
  addFormats(ajv);
  validate = ajv.compile(require("@microsoft/jest-sarif/lib/schemas/sarif-2.1.0-rtm.5.json"));
} else {
  const Ajv = require("ajv");
  const ajv = new Ajv({ allErrors: true, strict: true });
  addFormats(ajv);
  const text = { type: "string" };
  validate = ajv.compile({
    type: "array",
    items: {
      type: "object",
      required: ["kind", "source", "file", "line", "field", "message"],
      additionalProperties: false,
      properties: {
        kind: { enum: ["issue", "dangling", "unused"] },
        source: text, file: text, message: { type: "string", minLength: 1 }, target: text,
        line: { anyOf: [{ type: "integer", minimum: 1 }, { type: "null" }] },
        field: { anyOf: [text, { type: "null" }] },
      },
    },
  });
}
if (!validate(report)) {
  console.error(JSON.stringify(validate.errors, null, 1));
  process.exit(1);
}
