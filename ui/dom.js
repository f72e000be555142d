// A few helpers to build and update the page's elements without markup strings.

const PROPERTIES = new Set(['hidden', 'checked', 'value', 'type']);

/**
 * Creates an element. props: "class", "text", "on<event>" handlers, the properties above, and any other
 * key as an attribute (true gives an empty attribute; null, undefined and false leave it out).
 */
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (PROPERTIES.has(key)) el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

/** Shows or hides an element. */
export function show(el, visible) {
  el.hidden = !visible;
}

/** Replaces an element's children. */
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
}

/**
 * Marks a button as unavailable without taking it out of the focus order, so keyboard focus is not lost
 * when a control is disabled while it is being used. Handlers check isDisabled before acting.
 */
export function setDisabled(el, disabled) {
  if (disabled) el.setAttribute('aria-disabled', 'true');
  else el.removeAttribute('aria-disabled');
}

export function isDisabled(el) {
  return el.getAttribute('aria-disabled') === 'true';
}

/** A button whose handler runs only while the button is enabled. */
export function button(label, props, onPress) {
  return h('button', {
    type: 'button',
    ...props,
    onclick: (event) => {
      if (isDisabled(event.currentTarget)) return;
      onPress(event);
    },
  }, label);
}

let nextId = 0;
/** A document-unique id for label and aria references. */
export function uid(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

/** Gives an element a document-unique id and returns the id, for aria-labelledby. */
export function idFor(el, prefix) {
  el.id = uid(prefix);
  return el.id;
}

/** A card: a section named by its heading. */
export function card(title, ...content) {
  return h('section', { class: 'card', 'aria-label': title }, h('h2', { class: 'card-title', text: title }), ...content);
}

/**
 * A button label whose accessible name is the visible text followed by words that only a screen reader
 * needs ("Save" + "server URL"), so the name always contains what is on the button, whatever it shows.
 */
export function labelWithContext(visible, context) {
  return [visible, h('span', { class: 'sr-only', text: ` ${context}` })];
}

/** A status dot; colour is one of green, yellow, red, gray. */
export function dot(colour) {
  return h('span', { class: `dot dot-${colour}`, 'aria-hidden': 'true' });
}

/** A spinner beside a text. */
export function spinner() {
  return h('span', { class: 'spinner', 'aria-hidden': 'true' });
}

/** Records which element had focus, and after the update gives focus back to a sensible place. */
export function keepingFocus(fallback, update) {
  const active = document.activeElement;
  update();
  if (active && active !== document.body && (!active.isConnected || active.closest('[hidden]'))) {
    fallback.focus();
  }
}
