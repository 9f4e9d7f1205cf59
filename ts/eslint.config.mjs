// The linter: ESLint's recommended rules and typescript-eslint's recommended type-aware ones
// (each TypeScript file checked with the types of its own project: src/, demo/ or src/tests/).
// `npm run lint`; `make test` runs it.

import eslint from "@eslint/js";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  eslint.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: {
        projectService: true,
        tsconfigRootDir: import.meta.dirname,
      },
    },
    rules: {
      // node:test's test() returns a promise that the runner itself awaits and reports; every
      // other promise left floating is still an error.
      "@typescript-eslint/no-floating-promises": [
        "error",
        { allowForKnownSafeCalls: [{ from: "package", package: "node:test", name: ["test", "it", "describe", "suite"] }] },
      ],
      // A leading underscore marks a parameter that is there for its position or for the count
      // (a published method's length is its argument count), as tsc's noUnusedParameters reads it.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_" }],
    },
  },
  {
    // Handlers and fixtures that are async without awaiting anything are what many tests exercise
    // (a handler returning a promise, the type of an async handler).
    files: ["src/tests/**"],
    rules: { "@typescript-eslint/require-await": "off" },
  },
  {
    // The build and bench scripts (plain CommonJS) and this file are in no TypeScript project.
    files: ["**/*.js", "**/*.mjs"],
    extends: [tseslint.configs.disableTypeChecked],
  },
  {
    files: ["**/*.js"],
    languageOptions: {
      sourceType: "commonjs",
      globals: { require: "readonly", module: "writable", __dirname: "readonly", process: "readonly", Buffer: "readonly", console: "readonly" },
    },
    rules: { "@typescript-eslint/no-require-imports": "off" },
  },
);
