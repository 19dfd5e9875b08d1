// How the page offers the multiplexer's actions. The agent's page
// configuration lists the ones this multiplexer has ("actions"); the page
// shows those and no others.
export const actionInfo = {
  'new-window': { label: 'New window', group: 'Windows' },
  'prev-window': { label: 'Previous window', group: 'Windows' },
  'next-window': { label: 'Next window', group: 'Windows' },
  'goto-window': { label: 'Go to window…', group: 'Windows', ask: 'Window number', number: true },
  'rename-window': { label: 'Rename window…', group: 'Windows', ask: 'New window name' },
  'close-window': { label: 'Close window', group: 'Windows', confirm: 'Close this window and what runs in it?' },
  'split-right': { label: 'Split right', group: 'Panes' },
  'split-down': { label: 'Split down', group: 'Panes' },
  'next-pane': { label: 'Next pane', group: 'Panes' },
  zoom: { label: 'Zoom / unzoom', group: 'Panes' },
  'select-pane': { label: 'Select pane…', group: 'Panes', ask: 'Pane number', number: true },
  'zoom-pane': { label: 'Zoom pane…', group: 'Panes', ask: 'Pane number', number: true },
  unzoom: { label: 'Unzoom window', group: 'Panes' },
  'close-pane': { label: 'Close pane', group: 'Panes', confirm: 'Close this pane and what runs in it?' },
  'scroll-up': { label: 'Scroll up', group: 'Scroll', arg: 10 },
  'scroll-down': { label: 'Scroll down', group: 'Scroll', arg: 10 },
  'scroll-end': { label: 'Back to live', group: 'Scroll' },
  detach: { label: 'Detach this view', group: 'Session' },
};

export const groups = ['Windows', 'Panes', 'Scroll', 'Session'];

// The configuration's actions that the page knows how to offer, by group,
// in the order of the table above.
export function offered(actions) {
  const list = Array.isArray(actions) ? actions : [];
  const known = Object.keys(actionInfo).filter((a) => list.includes(a));
  return groups
    .map((group) => ({ group, actions: known.filter((a) => actionInfo[a].group === group) }))
    .filter((g) => g.actions.length > 0);
}

// The argument for an asked value: numbers as numbers, names as given;
// undefined when the answer cannot be used.
export function argFor(action, answer) {
  const info = actionInfo[action];
  if (!info || !info.ask) return info && info.arg !== undefined ? info.arg : undefined;
  if (answer === null || answer === undefined) return undefined;
  const text = String(answer).trim();
  if (!text) return undefined;
  if (!info.number) return text;
  return /^\d{1,6}$/.test(text) ? Number(text) : undefined;
}
