// Calls to the agent's HTTP paths. A refusal for want of a login means the
// cookie expired or was signed out elsewhere: reloading shows the login page.
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The answer's JSON; a refusal throws an ApiError carrying the answer as value.
export async function call(method, path, body, headers = {}) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', headers: { ...headers } };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'The agent cannot be reached.');
  }
  if (res.status === 401) {
    location.reload();
    throw new ApiError(401, 'Signed out.');
  }
  const text = await res.text();
  let value = null;
  try {
    value = text ? JSON.parse(text) : null;
  } catch {
    value = null;
  }
  if (!res.ok) {
    const message = value && typeof value.error === 'string' ? value.error : text.trim() || `HTTP ${res.status}`;
    const err = new ApiError(res.status, message);
    err.value = value;
    throw err;
  }
  return value;
}

export const get = (path) => call('GET', path);
export const post = (path, body) => call('POST', path, body);
export const del = (path) => call('DELETE', path);

export const query = (params) =>
  Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
    .join('&');
