// Fixed addresses and texts of the page.

/** The Orvane cloud's API base address (a build setting): the server URL until the user saves another. */
export { DEFAULT_SERVER_URL } from './build-settings.js';

/** The device-token page of the Orvane web dashboard. */
export const DASHBOARD_TOKEN_URL = 'https://orvane.ai/dashboard/settings/agent';

/** Placeholder of the token input in the Settings tab: the opening characters of a JSON web token. */
export const TOKEN_PLACEHOLDER = 'eyJhbGciOiJIUzI1NiIs...';

/** How often the main window asks for the agent's status, in milliseconds. */
export const STATUS_POLL_MS = 5000;

/** How long the connection test waits for the cloud link after handing over the token. */
export const CONNECTION_TEST_WAIT_MS = 2000;

/** How long the "Settings saved" toast stays. */
export const TOAST_MS = 2000;
