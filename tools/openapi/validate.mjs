// Validates an OpenAPI description against the schema of its version, resolves every $ref
// in it (a reference to nothing is an error the schema alone does not catch) and checks every
// example of a body, an answer or a parameter against the schema it illustrates.
// Usage: node validate.mjs <file.yaml|file.json>
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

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
let spec;
try {
  spec = validator.resolveRefs();
} catch (e) {
  console.error(`${file}: ${e.message}`);
  process.exit(1);
}

// OpenAPI's own schema keywords (example, discriminator, xml) are not JSON Schema's.
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
const faults = [];
function check(where, schema, value) {
  if (!schema || value === undefined) return;
  const valid = ajv.validate(schema, value);
  if (!valid) faults.push(`${where}: ${ajv.errorsText(ajv.errors)}`);
}
// Examples of one media type or parameter: `example`, and each `examples` entry's value.
function checkExamples(where, holder) {
  check(`${where} example`, holder.schema, holder.example);
  for (const [name, ex] of Object.entries(holder.examples ?? {})) check(`${where} examples.${name}`, holder.schema, ex.value);
}

const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
let operations = 0;
for (const [path, item] of Object.entries(spec.paths ?? {})) {
  for (const method of methods.filter((m) => item[m])) {
    operations++;
    const op = item[method];
    const at = `${method.toUpperCase()} ${path}`;
    for (const p of op.parameters ?? []) checkExamples(`${at} parameter ${p.name}`, p);
    for (const [type, media] of Object.entries(op.requestBody?.content ?? {})) {
      checkExamples(`${at} body ${type}`, media);
    }
    for (const [status, answer] of Object.entries(op.responses ?? {})) {
      for (const [type, media] of Object.entries(answer.content ?? {})) {
        checkExamples(`${at} ${status} ${type}`, media);
        // A failure's business code is its HTTP status times 1000 plus 1.
        const values = [media.example, ...Object.values(media.examples ?? {}).map((e) => e.value)];
        for (const v of values) {
          if (Number(status) >= 400 && v?.code !== undefined && v.code !== Number(status) * 1000 + 1) {
            faults.push(`${at} ${status}: example code ${v.code} does not go with the status`);
          }
        }
      }
    }
  }
}
if (faults.length > 0) {
  console.error(`${file}: ${faults.length} example(s) do not match their schema`);
  for (const f of faults) console.error(`  ${f}`);
  process.exit(1);
}
console.log(`${file}: valid OpenAPI ${spec.openapi}, ${operations} operations, examples match their schemas`);
