// Step 1 of the setup wizard: what the agent does, and Get Started.

import { h, button, idFor } from './dom.js';
import { icon } from './icons.js';

const POINTS = [
  ['shield', 'Your data stays on your device', 'All local processing, nothing leaves your machine'],
  ['bolt', 'Accelerate cloud AI with local processing', 'Use your GPU to offload heavy computations'],
  ['check', 'Zero configuration needed', 'Auto-detects your hardware and recommends best models'],
];

export function welcomeStep({ next }) {
  const heading = h('h2', { class: 'welcome-title', tabindex: '-1', text: 'Welcome to Orvane Agent' });
  const element = h('section', { class: 'card welcome', 'aria-labelledby': idFor(heading, 'welcome-title') },
    h('div', { class: 'welcome-badge' }, icon('chip', 'icon icon-large')),
    heading,
    h('p', { class: 'muted', text: 'Set up your local AI agent in just a few steps.' }),
    h('ul', { class: 'points' }, POINTS.map(([name, title, line]) =>
      h('li', { class: 'point' },
        h('span', { class: 'point-icon' }, icon(name, 'icon icon-small')),
        h('div', {}, h('p', { class: 'point-title', text: title }), h('p', { class: 'muted small', text: line }))))),
    button('Get Started', { class: 'btn btn-primary btn-block' }, next));
  return { element, focus: heading };
}
