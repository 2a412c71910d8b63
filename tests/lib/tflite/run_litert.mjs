// Runs every <name>.tflite of a directory in the real TensorFlow Lite
// runtime (LiteRT.js, WebAssembly CPU build): inputs <name>.in<i>.bin,
// outputs written as <name>.real<i>.bin. Usage: node run_litert.mjs <litert dir> <dir>
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import {createRequire} from 'node:module';

const [litertDir, dir] = process.argv.slice(2);
const coreDir = path.join(litertDir, 'node_modules/@litertjs/core');
const wasmDir = path.join(coreDir, 'wasm') + '/';
// The loader expects two browser globals and CommonJS helpers.
globalThis.require = createRequire(path.join(coreDir, 'package.json'));
globalThis.__dirname = wasmDir;
globalThis.self = globalThis;
globalThis.importScripts = (...files) => {
  for (const f of files) vm.runInThisContext(fs.readFileSync(f.replace('file://', ''), 'utf8'), {filename: f});
};
const core = await import(path.join(coreDir, 'dist/index.js'));
await core.loadLiteRt(wasmDir);

for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.tflite')).sort()) {
  const name = file.slice(0, -'.tflite'.length);
  const model = await core.loadAndCompile(new Uint8Array(fs.readFileSync(path.join(dir, file))), {accelerator: 'wasm'});
  const inputs = model.getInputDetails().map((d, i) => {
    const bytes = fs.readFileSync(path.join(dir, `${name}.in${i}.bin`));
    const data = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    return new core.Tensor(d.dtype === 'int32' ? new Int32Array(data) : new Float32Array(data), d.shape);
  });
  const outputs = await model.run(inputs);
  outputs.forEach((t, i) => {
    const a = t.toTypedArray();
    fs.writeFileSync(path.join(dir, `${name}.real${i}.bin`), Buffer.from(a.buffer, a.byteOffset, a.byteLength));
  });
}
