// Keeps the pages' immutable assets (hashed names under /assets/) so that
// the terminal opens fast on a slow link. Nothing else is touched: pages,
// the API and the terminal socket always go to the agent.
const CACHE = 'kelm-assets';
const ASSETS = "__ASSETS__";

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => Promise.all(ASSETS.map((path) => cache.add(path).catch(() => undefined))))
      .then(() => self.skipWaiting()),
  );
});

// Assets of older builds are never asked for again: drop them.
self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then(async (cache) => {
        const keep = new Set(ASSETS.map((path) => new URL(path, self.location.origin).href));
        for (const request of await cache.keys()) if (!keep.has(request.url)) await cache.delete(request);
      })
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith('/assets/')) return;
  event.respondWith(
    caches.open(CACHE).then(async (cache) => {
      const hit = await cache.match(request, { ignoreSearch: true });
      if (hit) return hit;
      const response = await fetch(request);
      if (response.ok && response.status === 200) cache.put(request, response.clone());
      return response;
    }),
  );
});
