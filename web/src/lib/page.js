// What both pages do alike: the signed-in account, the sign-out form, short
// messages, and the service worker that keeps the assets.

export function showAccount(cfg) {
  const account = cfg.account;
  const box = document.getElementById('account');
  if (box && account && typeof account.who === 'string' && account.who) {
    document.getElementById('account-who').textContent = account.who;
    const picture = document.getElementById('account-picture');
    if (typeof account.picture === 'string' && /^https:\/\//.test(account.picture)) {
      picture.src = account.picture;
      picture.referrerPolicy = 'no-referrer';
      picture.hidden = false;
      picture.addEventListener('error', () => (picture.hidden = true), { once: true });
    }
    box.hidden = false;
  }
  const signOut = document.getElementById('sign-out');
  if (signOut) signOut.hidden = cfg.signOut !== true;
}

const iconId = /^[A-Za-z0-9._-]{1,64}$/;

// A command icon drawn in the text's colour: the icons are single-colour
// shapes, so they serve as a mask over currentColor. Null for an id that
// cannot be one.
export function commandIcon(id) {
  if (typeof id !== 'string' || !iconId.test(id)) return null;
  const span = document.createElement('span');
  span.className = 'cmd-icon';
  span.style.setProperty('--icon', `url("/icons/${id}.svg")`);
  span.setAttribute('aria-hidden', 'true');
  return span;
}

let toastTimer = 0;

// One message at a time near the bottom of the screen; an action adds a
// button and keeps the message until it is used or replaced.
export function toast(text, { error = false, action = null, seconds = 4 } = {}) {
  const box = document.getElementById('toast');
  if (!box) return;
  clearTimeout(toastTimer);
  box.replaceChildren(document.createTextNode(text));
  box.classList.toggle('error', error);
  if (action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = action.label;
    b.style.marginLeft = '12px';
    b.addEventListener('click', () => {
      box.hidden = true;
      action.run();
    });
    box.append(b);
  } else {
    toastTimer = setTimeout(() => (box.hidden = true), seconds * 1000);
  }
  box.hidden = false;
}

export function registerWorker() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
  navigator.serviceWorker.register('/sw.js').catch(() => undefined);
}

export function storedNumber(key, fallback) {
  try {
    const v = Number(localStorage.getItem(key));
    return Number.isFinite(v) && v > 0 ? v : fallback;
  } catch {
    return fallback;
  }
}

export function store(key, value) {
  try {
    localStorage.setItem(key, String(value));
  } catch {
    /* storage refused: the choice lasts for this page only */
  }
}

export function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// While the page is visible, every period; at once when it comes back.
export function whileVisible(run, milliseconds) {
  let timer = 0;
  const tick = () => {
    clearTimeout(timer);
    if (document.visibilityState === 'visible') run();
    timer = setTimeout(tick, milliseconds);
  };
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') tick();
  });
  tick();
  return () => tick();
}
