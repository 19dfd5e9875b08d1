// The names by which this page is known to the agent.

function random(alphabet, n, bytes = crypto.getRandomValues(new Uint8Array(n))) {
  let out = '';
  for (let i = 0; i < n; i++) out += alphabet[bytes[i] % alphabet.length];
  return out;
}

export const clientIdPattern = /^[a-z0-9]{1,16}$/;
export const deviceIdPattern = /^[0-9a-f]{32}$/;

function kept(storage, key, pattern, make) {
  try {
    const v = storage.getItem(key);
    if (v && pattern.test(v)) return v;
    const fresh = make();
    storage.setItem(key, fresh);
    return fresh;
  } catch {
    return make(); // storage refused (private mode): a fresh id per load
  }
}

// Each tab has its own view of the session (its own size and current
// window); a reload of the tab keeps it.
export const clientId = (storage = sessionStorage) =>
  kept(storage, 'kelm.client', clientIdPattern, () => random('abcdefghijklmnopqrstuvwxyz0123456789', 12));

// One id per browser, shared by its tabs.
export const deviceId = (storage = localStorage) =>
  kept(storage, 'kelm.device', deviceIdPattern, () => random('0123456789abcdef', 32));

// A short human name for this browser, as the agent lists its terminals.
export function deviceName(ua = navigator.userAgent) {
  const system =
    /iPhone/.test(ua) ? 'iPhone' :
    /iPad/.test(ua) ? 'iPad' :
    /Android/.test(ua) ? 'Android' :
    /Mac OS X|Macintosh/.test(ua) ? 'Mac' :
    /Windows/.test(ua) ? 'Windows' :
    /CrOS/.test(ua) ? 'ChromeOS' :
    /Linux/.test(ua) ? 'Linux' : '';
  const browser =
    /Edg\//.test(ua) ? 'Edge' :
    /Firefox\//.test(ua) ? 'Firefox' :
    /(Chrome|Chromium|CriOS)\//.test(ua) ? 'Chrome' :
    /Safari\//.test(ua) ? 'Safari' : '';
  const name = [browser, system].filter(Boolean).join(' on ') || 'browser';
  return name.slice(0, 64);
}
