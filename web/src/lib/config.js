// The page configuration the agent writes into each page in place of the
// quoted "__VARLITH_CONFIG__" literal. A page opened as a plain file (the
// literal still in place) runs with an empty configuration.
export function readConfig(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

export function pageConfig(doc = document) {
  const el = doc.getElementById('page-config');
  return readConfig(el ? el.textContent : '');
}
