// Validates an OpenAPI description against the schema of its version, resolves every $ref
// in it (a reference to nothing is an error the schema alone does not catch) and checks every
// example of a body, an answer or a parameter against the schema it illustrates; a failure
// example's code must be its HTTP status times 1000 plus 1.
// Usage: node validate.mjs [--self-test] <file.yaml|file.json>
// --self-test first plants one fault of each kind in a copy of the file and fails unless
// every one is found.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const kMethods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

// OpenAPI's own schema keywords (example, discriminator, xml) are not JSON Schema's.
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);

// The faults of the examples of a dereferenced description, and its operation count.
function checkExamples(spec) {
  const faults = [];
  const checkValue = (where, schema, value) => {
    if (!schema || value === undefined) return;
    if (!ajv.validate(schema, value)) faults.push(`${where}: ${ajv.errorsText(ajv.errors)}`);
  };
  // `example`, and the value of each `examples` entry, of one media type or parameter.
  const valuesOf = (holder) => [
    ["example", holder.example],
    ...Object.entries(holder.examples ?? {}).map(([name, ex]) => [`examples.${name}`, ex.value]),
  ];
  let operations = 0;
  for (const [path, item] of Object.entries(spec.paths ?? {})) {
    for (const method of kMethods.filter((m) => item[m])) {
      operations++;
      const op = item[method];
      const at = `${method.toUpperCase()} ${path}`;
      for (const p of op.parameters ?? []) {
        for (const [name, v] of valuesOf(p)) checkValue(`${at} parameter ${p.name} ${name}`, p.schema, v);
      }
      for (const [type, media] of Object.entries(op.requestBody?.content ?? {})) {
        for (const [name, v] of valuesOf(media)) checkValue(`${at} body ${type} ${name}`, media.schema, v);
      }
      for (const [status, answer] of Object.entries(op.responses ?? {})) {
        for (const [type, media] of Object.entries(answer.content ?? {})) {
          for (const [name, v] of valuesOf(media)) {
            checkValue(`${at} ${status} ${type} ${name}`, media.schema, v);
            if (Number(status) >= 400 && v?.code !== undefined && v.code !== Number(status) * 1000 + 1) {
              faults.push(`${at} ${status} ${name}: code ${v.code} does not go with the status`);
            }
          }
        }
      }
    }
  }
  return { faults, operations };
}

// The faults of `file` (empty when it is valid) and a line describing it.
async function check(file) {
  const validator = new Validator();
  const result = await validator.validate(file);
  if (!result.valid) {
    return { faults: [`does not match the OpenAPI ${validator.version ?? ""} schema: ${JSON.stringify(result.errors, null, 2)}`] };
  }
  let spec;
  try {
    spec = validator.resolveRefs();
  } catch (e) {
    return { faults: [e.message] };
  }
  const { faults, operations } = checkExamples(spec);
  return { faults, line: `valid OpenAPI ${spec.openapi}, ${operations} operations, examples match their schemas` };
}

// One planted fault per kind: the text replaced, and what replaces it.
const kPlanted = [
  ["schema", "operationId: health\n", "operationid: health\n"],
  ["dangling $ref", "$ref: '#/components/schemas/Heartbeat'", "$ref: '#/components/schemas/HeartBeat'"],
  ["example against its schema", "accepted: 2\n", "accepted: two\n"],
  ["code against its status", "code: 403001\n", "code: 400001\n"],
];

async function selfTest(file) {
  const text = readFileSync(file, "utf8");
  const dir = mkdtempSync(join(tmpdir(), "openapi-self-test-"));
  let ok = true;
  try {
    for (const [kind, from, to] of kPlanted) {
      if (!text.includes(from)) {
        console.error(`self-test: cannot plant a ${kind} fault: ${JSON.stringify(from)} is not in ${file}`);
        ok = false;
        continue;
      }
      const planted = join(dir, "planted.yaml");
      writeFileSync(planted, text.replace(from, to));
      if ((await check(planted)).faults.length === 0) {
        console.error(`self-test: a planted ${kind} fault was not found`);
        ok = false;
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  if (ok) console.log(`self-test: all ${kPlanted.length} planted faults found`);
  return ok;
}

const args = process.argv.slice(2);
const selfTesting = args[0] === "--self-test";
const file = selfTesting ? args[1] : args[0];
if (!file) {
  console.error("usage: node validate.mjs [--self-test] <openapi file>");
  process.exit(2);
}
if (selfTesting && !(await selfTest(file))) process.exit(1);
const { faults, line } = await check(file);
if (faults.length > 0) {
  console.error(`${file}: ${faults.length} fault(s)`);
  for (const f of faults) console.error(`  ${f}`);
  process.exit(1);
}
console.log(`${file}: ${line}`);
