// The files of web/ as the program serves them: the page style sheets that the build joins to
// web/base.css (see BASE and INTO in src/http/CMakeLists.txt) get it in front here as well.

import { readFile } from 'node:fs/promises';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webRoot = normalize(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web'));
const JOINED = new Set(['style.css', 'session/style.css']);

export async function readWebFile(file) {
  const data = await readFile(file);
  if (!JOINED.has(relative(webRoot, file))) return data;
  return Buffer.concat([await readFile(join(webRoot, 'base.css')), data]);
}
