// Validates documents against docs/schemas/: reads a JSON file holding
// [{"schema":"state","what":"after a seek","doc":{...}}, ...] and prints every document that fails
// its schema; exits 1 when one does. The mpv host's test hands it the documents it collected.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';

const dir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs/schemas');
const ajv = new Ajv2020({ strict: true, allErrors: true });
const compiled = {};
const entries = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let failed = 0;
for (const { schema, what, doc } of entries) {
  compiled[schema] ??= ajv.compile(JSON.parse(fs.readFileSync(path.join(dir, `${schema}.schema.json`), 'utf8')));
  const v = compiled[schema];
  if (!v(doc)) {
    failed++;
    console.log(`${what}: fails ${schema}.schema.json: ${ajv.errorsText(v.errors)} in ${JSON.stringify(doc)}`);
  }
}
console.log(`${entries.length - failed} of ${entries.length} documents valid`);
process.exit(failed ? 1 : 0);
