// Log lines: the server sends the last 200 lines; between polls the window slides.

export function sameLines(a, b) {
  if (a.length !== b.length) return false;
  for (let i = a.length - 1; i >= 0; i--) if (a[i] !== b[i]) return false;
  return true;
}

// The number of lines dropped from the top of `shown` such that its rest starts `lines`, or -1.
export function overlap(shown, lines) {
  for (let shift = 0; shift < shown.length; shift++) {
    const kept = shown.length - shift;
    if (kept > lines.length || shown[shift] !== lines[0]) continue;
    let same = true;
    for (let i = 0; i < kept && same; i++) same = shown[shift + i] === lines[i];
    if (same) return shift;
  }
  return -1;
}
