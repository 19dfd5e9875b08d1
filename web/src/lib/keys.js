// Keys of the on-screen key row and what they send.

// The control character for a typed character (Ctrl held); null when the
// character has none, in which case it is sent as it is.
export function ctrlOf(ch) {
  if (ch.length !== 1) return null;
  const c = ch.charCodeAt(0);
  if (c >= 0x61 && c <= 0x7a) return String.fromCharCode(c - 0x60); // a-z
  if (c >= 0x40 && c <= 0x5f) return String.fromCharCode(c - 0x40); // @ A-Z [ \ ] ^ _
  if (ch === ' ' || ch === '2') return '\x00';
  if (ch === '?' || ch === '8') return '\x7f';
  if (ch >= '3' && ch <= '7') return String.fromCharCode(c - 0x33 + 0x1b); // 3..7 as on a terminal
  if (ch === '/') return '\x1f';
  return null;
}

const arrowFinal = { up: 'A', down: 'B', right: 'C', left: 'D' };

// An arrow key as the running program expects it: in application cursor
// mode "ESC O x", else "ESC [ x"; with Ctrl the modified form "ESC [ 1 ; 5 x".
export function arrow(direction, applicationMode, ctrl = false) {
  const f = arrowFinal[direction];
  if (!f) throw new Error(`no arrow ${direction}`);
  if (ctrl) return `\x1b[1;5${f}`;
  return applicationMode ? `\x1bO${f}` : `\x1b[${f}`;
}

// The key row, left to right. Keys with "repeat" send again while held.
export const keyRow = [
  { id: 'esc', label: 'Esc', send: '\x1b' },
  { id: 'tab', label: 'Tab', send: '\t' },
  { id: 'ctrl', label: 'Ctrl', modifier: true },
  { id: 'left', label: '←', arrow: 'left', repeat: true, title: 'Left' },
  { id: 'up', label: '↑', arrow: 'up', repeat: true, title: 'Up' },
  { id: 'down', label: '↓', arrow: 'down', repeat: true, title: 'Down' },
  { id: 'right', label: '→', arrow: 'right', repeat: true, title: 'Right' },
];
