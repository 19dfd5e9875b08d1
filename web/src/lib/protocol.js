// The terminal protocol spoken on /ws (subprotocol "tty"): the first message
// is JSON with the terminal's credential and size; after it every message is
// one type byte and its payload, in both directions.
const encoder = new TextEncoder();

export const Input = 0x30; // '0' client: keystrokes; server: output
export const Resize = 0x31; // '1' client: new size; server: window title
export const Pause = 0x32; // '2' client: stop output; server: preferences
export const Resume = 0x33; // '3' client: output again

export function hello(token, columns, rows) {
  return encoder.encode(JSON.stringify({ AuthToken: token, columns, rows }));
}

function typed(type, payload) {
  const bytes = typeof payload === 'string' ? encoder.encode(payload) : payload;
  const out = new Uint8Array(bytes.length + 1);
  out[0] = type;
  out.set(bytes, 1);
  return out;
}

export const input = (text) => typed(Input, text);

// Binary strings (one byte per character) from the emulator, such as mouse
// reports in the default encoding, must reach the program byte for byte.
export function binaryInput(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return typed(Input, bytes);
}

export const resize = (columns, rows) => typed(Resize, JSON.stringify({ columns, rows }));
export const pause = () => new Uint8Array([Pause]);
export const resume = () => new Uint8Array([Resume]);

// One message from the server: its type and payload bytes.
export function parse(data) {
  const bytes = typeof data === 'string' ? encoder.encode(data) : new Uint8Array(data);
  if (bytes.length === 0) return null;
  return { type: bytes[0], payload: bytes.subarray(1) };
}

// What to tell the person when the terminal's socket closed, and whether to
// open it again: "auto" after a back-off, "manual" only when asked, "never".
export function closeInfo(code, reason) {
  switch (code) {
    case 1000:
      return { text: 'The terminal ended.', retry: 'manual' };
    case 1011:
      return { text: 'The session could not be opened.', retry: 'auto' };
    case 1012:
      return { text: 'The agent is restarting.', retry: 'auto', soon: true };
    case 1013:
      return {
        text: reason === 'terminal not responding' ? 'The terminal stopped responding.' : 'The terminal was not ready.',
        retry: 'auto',
      };
    case 4001:
      return { text: 'This terminal was disconnected from the machine.', retry: 'manual' };
    case 4002:
      return { text: 'The connection stopped answering.', retry: 'auto', soon: true };
    case 4003:
      return { text: 'This machine was signed out.', retry: 'never' };
    case 4004:
      return { text: 'The machine has no free pseudo-terminal: close some terminals there.', retry: 'auto' };
    default:
      return { text: reason ? `The connection was lost (${reason}).` : 'The connection was lost.', retry: 'auto', soon: true };
  }
}

// Seconds to wait before the given retry (0 for the first): doubling from
// one second up to half a minute, with some spread so that many pages that
// lost the same agent do not all come back in the same instant.
export function backoff(attempt, random = Math.random) {
  const base = Math.min(30, 2 ** Math.max(0, attempt));
  return base * (0.75 + random() * 0.5);
}
