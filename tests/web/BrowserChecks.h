#pragma once

// Checks of the page that the browser tests share, run in the page.

// Every element shown whose right edge passes its parent's or the window's,
// and every button not wholly inside the window, named with its edges; and
// every name or error of a list in a block narrower than 160 pixels (or its
// card), which breaks it into a few letters a line. Empty when the
// page fits.
inline constexpr const char* overflowScript = R"(
const width = document.documentElement.clientWidth;
const named = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/).join('.') : '') +
    (e.textContent ? ' "' + e.textContent.trim().substring(0, 30) + '"' : '');
const faults = [];
// What lies in an element already named is not named again, its buttons aside.
const reported = new Set();
for (const e of document.body.querySelectorAll('*')) {
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || e.closest('select')) continue;
  const box = e.parentElement.getBoundingClientRect();
  const count = faults.length;
  if (reported.has(e.parentElement))
    reported.add(e);
  else if (r.right > box.right + 0.5)
    faults.push(named(e) + ' ends at ' + Math.round(r.right) + ', its box ' + named(e.parentElement) + ' at ' + Math.round(box.right));
  else if (r.right > width + 0.5)
    faults.push(named(e) + ' ends at ' + Math.round(r.right) + ', past the window at ' + width);
  if (faults.length > count) reported.add(e);
  if (e.tagName === 'BUTTON' && (r.left < -0.5 || r.right > width + 0.5))
    faults.push(named(e) + ' from ' + Math.round(r.left) + ' to ' + Math.round(r.right) + ', outside the window');
}
for (const e of document.querySelectorAll('#timelapses .name, #timelapses .error, #videos .name, #events .name')) {
  let block = e;
  while (getComputedStyle(block).display.startsWith('inline')) block = block.parentElement;
  const r = block.getBoundingClientRect();
  const card = e.closest('li, tr, section').getBoundingClientRect();
  if (r.width > 0 && r.width < Math.min(160, card.width - 40))
    faults.push(named(e) + ' set in a column ' + Math.round(r.width) + ' wide: ' + named(block));
}
return faults.join('\n');
)";
