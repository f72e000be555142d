// The page's icons: small line drawings in a 24-unit box, drawn in the current text colour.

const SVG = 'http://www.w3.org/2000/svg';

const SHAPES = {
  chip: [
    ['rect', { x: 6, y: 6, width: 12, height: 12, rx: 2 }],
    ['rect', { x: 9.5, y: 9.5, width: 5, height: 5, rx: 0.5 }],
    ['path', { d: 'M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4' }],
  ],
  shield: [
    ['path', { d: 'M12 3l7 3v5c0 4.6-3 8.4-7 10-4-1.6-7-5.4-7-10V6z' }],
    ['path', { d: 'M9 12l2 2 4-4.5' }],
  ],
  bolt: [['path', { d: 'M13 2L4.5 13.5H11L10 22l8.5-11.5H12z' }]],
  check: [['path', { d: 'M5 12.5l4.5 4.5L19 7' }]],
  cross: [['path', { d: 'M6.5 6.5l11 11M17.5 6.5l-11 11' }]],
};

/** An icon as an inline SVG element, hidden from screen readers (the text beside it says what it means). */
export function icon(name, className = 'icon') {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', className);
  for (const [tag, attrs] of SHAPES[name]) {
    const part = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attrs)) part.setAttribute(key, String(value));
    svg.append(part);
  }
  return svg;
}
