// The files of web/ as the program serves them: the page style sheets and scripts that the build
// joins to web/base.css and web/base.js (see BASE and INTO in src/http/CMakeLists.txt) get them in
// front here as well.

import { readFile } from 'node:fs/promises';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webRoot = normalize(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web'));
const BASE_OF = {
  'style.css': 'base.css',
  'session/style.css': 'base.css',
  'js/dom.js': 'base.js',
  'share/app.js': 'base.js',
  'session/app.js': 'base.js',
  'video/app.js': 'base.js',
};

export async function readWebFile(file) {
  const data = await readFile(file);
  const base = BASE_OF[relative(webRoot, file)];
  if (!base) return data;
  return Buffer.concat([await readFile(join(webRoot, base)), data]);
}
