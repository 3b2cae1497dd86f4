// Number and size formatting.
//
// The first locale-aware formatter loads the ICU data, some 20 to 30 ms of a first render that
// should take well under 100 ms. The first state is therefore written with a plain formatter
// (English digit grouping for English locales) and redrawn with the locale's own right after it
// is on screen.

let formats = null;
const plainGrouping = /^en\b/i.test(navigator.language || '');
const plain = {
  number: {
    format: (n) => {
      const text = String(Math.round(n));
      return plainGrouping ? text.replace(/\B(?=(\d{3})+(?!\d))/g, ',') : text;
    },
  },
  rate: { format: (n) => n.toFixed(1) },
  size: { format: (n) => String(Math.round(n * 10) / 10) },
};
const deferred = [];

// Runs `fn` once the first state is on screen (at once if it already is).
export function afterFirstRender(fn) {
  if (formats) fn();
  else deferred.push(fn);
}
function formatters() {
  return formats || plain;
}
export function loadFormatters() {
  formats = {
    number: new Intl.NumberFormat(),
    rate: new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
    size: new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }),
  };
}
// The work put off by afterFirstRender; called once the locale's formatters are loaded.
export function runDeferred() {
  for (const fn of deferred.splice(0)) fn();
}
export const fmt = (n) => formatters().number.format(n);
export const fmtRate = (n) => formatters().rate.format(n);

export function formatSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${fmt(Math.round(value))} B`;
  return `${formatters().size.format(value)} ${units[unit]}`;
}
