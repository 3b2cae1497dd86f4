// Control API. The token lives only in this module's memory.

const token = location.hash.replace(/^#/, '');
history.replaceState(null, '', location.pathname + location.search);

export async function api(path, body) {
  const init = {
    method: body === undefined ? 'GET' : 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    cache: 'no-store',
    credentials: 'omit',
  };
  if (body === undefined) init.signal = AbortSignal.timeout(15000);
  else init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch('/api/' + path, init);
  } catch {
    throw new Error('Wayloft is not reachable. Check that it is still running.');
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    throw new Error(text.replace(/\s+$/, '') || `Request failed (HTTP ${res.status})`);
  }
  return res.json();
}

export const q = (id) => encodeURIComponent(id);
