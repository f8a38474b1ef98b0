// Validates an OpenAPI description against the schema of its version and resolves every
// $ref in it (a reference to nothing is an error the schema alone does not catch).
// Usage: node validate.mjs <file.yaml|file.json>
import { Validator } from "@seriousme/openapi-schema-validator";

const file = process.argv[2];
if (!file) {
  console.error("usage: node validate.mjs <openapi file>");
  process.exit(2);
}

const validator = new Validator();
const result = await validator.validate(file);
if (!result.valid) {
  console.error(`${file}: does not match the OpenAPI ${validator.version ?? ""} schema`);
  console.error(JSON.stringify(result.errors, null, 2));
  process.exit(1);
}
try {
  validator.resolveRefs();
} catch (e) {
  console.error(`${file}: ${e.message}`);
  process.exit(1);
}
const spec = validator.specification;
const operations = Object.values(spec.paths ?? {}).flatMap((item) =>
  ["get", "put", "post", "delete", "options", "head", "patch", "trace"].filter((m) => item[m]));
console.log(`${file}: valid OpenAPI ${spec.openapi}, ${operations.length} operations`);
