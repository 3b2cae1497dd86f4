// A stand-in for a video collection's public routes, for the player page tests: the page files of
// web/video with the file server's security headers, a catalog the test changes as it goes, and
// prepared media from a folder the test made with Debian's ffmpeg. Media of a video that is not
// playable answer 404, as the program answers them.

import { createServer } from 'node:http';
import { statSync, createReadStream, mkdirSync, writeFileSync } from 'node:fs';
import { join, dirname, extname } from 'node:path';
import { execFileSync } from 'node:child_process';
import { readWebFile, webRoot } from './web-files.mjs';

const web = join(webRoot, 'video');

const PAGE_FILES = { '': 'index.html', 'app.js': 'app.js', 'style.css': 'style.css', 'hls.min.js': 'hls.min.js' };
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
  '.jpg': 'image/jpeg',
  '.vtt': 'text/vtt',
  '.mp4': 'video/mp4',
};
// The same policy as the program's file server: hls.js must work within it.
const HEADERS = {
  'Cache-Control': 'private, no-store, no-transform',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
    + "worker-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
};

export const PREFIX = `/s/${'ab'.repeat(32)}/`;

// One collection's stand-in; `catalog` and `media` (id -> folder) are the test's to change.
export async function startStandIn() {
  const standIn = { catalog: { title: '', videos: [] }, media: {}, requests: [] };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    standIn.requests.push(url.pathname);
    const send = (status, type, body, extra = {}) => {
      res.writeHead(status, { ...HEADERS, 'Content-Type': type, ...extra });
      res.end(req.method === 'HEAD' ? undefined : body);
    };
    const notFound = () => send(404, 'text/plain; charset=utf-8', '404 page not found\n');
    if (!url.pathname.startsWith(PREFIX)) return notFound();
    const route = decodeURIComponent(url.pathname.slice(PREFIX.length));
    if (route in PAGE_FILES) {
      const type = TYPES[extname(PAGE_FILES[route]) || '.html'];
      return readWebFile(join(web, PAGE_FILES[route])).then((data) => send(200, type, data), () => notFound());
    }
    if (route === 'catalog') return send(200, 'application/json', `${JSON.stringify(standIn.catalog)}\n`);
    const parts = route.startsWith('media/') ? route.slice(6).split('/') : [];
    if (parts.length < 2 || parts.length > 3 || parts.some((p) => !p || p === '.' || p === '..')) return notFound();
    const entry = standIn.catalog.videos.find((v) => v.id === parts[0]);
    if (!entry || !(entry.playable || entry.status === 'ready') || !standIn.media[parts[0]]) return notFound();
    const type = TYPES[extname(parts[parts.length - 1])];
    if (!type) return notFound();
    const path = join(standIn.media[parts[0]], ...parts.slice(1));
    let size;
    try {
      const info = statSync(path);
      if (!info.isFile()) return notFound();
      size = info.size;
    } catch {
      return notFound();
    }
    // Byte ranges, for the MP4 element's seeks.
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    let start = 0;
    let end = size - 1;
    let status = 200;
    if (range) {
      start = range[1] ? Number(range[1]) : size - Number(range[2]);
      end = range[1] && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
      status = 206;
    }
    res.writeHead(status, {
      ...HEADERS,
      'Content-Type': type,
      'Accept-Ranges': 'bytes',
      'Content-Length': String(end - start + 1),
      ...(status === 206 ? { 'Content-Range': `bytes ${start}-${end}/${size}` } : {}),
    });
    if (req.method === 'HEAD') return res.end();
    createReadStream(path, { start, end }).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  standIn.url = `http://127.0.0.1:${server.address().port}${PREFIX}`;
  standIn.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return standIn;
}

const ffmpeg = (args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });

// A prepared video as the preparation lays it out: one folder per rendition height with 4-second
// segments, a poster and captions; `master(heights)` writes the master playlist naming those rungs.
export function makePrepared(folder, { seconds = 16, heights = [360, 720] } = {}) {
  mkdirSync(folder, { recursive: true });
  const source = join(folder, 'source.mp4');
  makeMP4(source, seconds);
  for (const h of heights) {
    mkdirSync(join(folder, String(h)), { recursive: true });
    ffmpeg(['-i', source, '-vf', `scale=-2:${h}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '30', '-pix_fmt', 'yuv420p',
      '-force_key_frames', 'expr:gte(t,n_forced*4)', '-sc_threshold', '0', '-c:a', 'aac', '-b:a', '64k', '-ac', '2', '-ar', '48000',
      '-f', 'hls', '-hls_time', '4', '-hls_playlist_type', 'event', '-hls_segment_filename', join(folder, String(h), 'segment-%06d.ts'),
      join(folder, String(h), 'index.m3u8')]);
  }
  ffmpeg(['-i', source, '-frames:v', '1', '-vf', 'scale=480:-2', '-q:v', '4', join(folder, 'poster.jpg')]);
  writeFileSync(join(folder, 'captions.vtt'), `WEBVTT\n\n00:00:00.000 --> 00:00:${String(seconds).padStart(2, '0')}.000\nHello from the captions\n`);
  const master = (rungs) => {
    const lines = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-INDEPENDENT-SEGMENTS'];
    for (const h of rungs) {
      const rate = h >= 720 ? 3000 : 800;
      lines.push(`#EXT-X-STREAM-INF:BANDWIDTH=${rate * 1000 + 192000},RESOLUTION=${Math.floor((1280 * h) / 720 / 2) * 2}x${h}`, `${h}/index.m3u8`);
    }
    writeFileSync(join(folder, 'master.m3u8'), `${lines.join('\n')}\n`);
  };
  return { master, source };
}

// A directly playable source file: H.264 yuv420p with AAC in MP4, moov first so it starts at once.
export function makeMP4(path, seconds) {
  mkdirSync(dirname(path), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=1280x720:rate=25:duration=${seconds}`, '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '30', '-pix_fmt', 'yuv420p', '-g', '50', '-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', '-shortest', path]);
}

export function hasFFmpeg() {
  try {
    execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
