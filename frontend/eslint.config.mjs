// Pages: typescript-eslint's type-aware rules. Build, test and bench scripts: plain JS rules.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig(
  {
    files: ["src/**/*.ts"],
    extends: [js.configs.recommended, tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      "@typescript-eslint/no-floating-promises": "error",
      // Names are checked for control characters on purpose.
      "no-control-regex": "off",
      // tsc checks fallthrough (noFallthroughCasesInSwitch) and knows that fail() never returns.
      "no-fallthrough": "off",
    },
  },
  {
    files: ["*.mjs", "tests/**/*.mjs", "bench/**/*.mjs"],
    extends: [js.configs.recommended],
    // Functions given to page.evaluate run in the browser.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    // The fixtures check names for control characters, as the pages do.
    rules: { "no-control-regex": "off" },
  },
);
