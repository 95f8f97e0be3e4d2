// What both scenario sets use: screenshots, the address, waiting on the test's own records, and the
// browser's stored session.
import assert from "node:assert/strict";
import { join } from "node:path";

export const TOKEN = "ai.brisel.corvik.auth.token";
export const SESSION = "ai.brisel.corvik.backend.session.id";
export const USER = "ai.brisel.corvik.user";

export const shotIn = (artefacts) => (page, name) => page.screenshot({ path: join(artefacts, `${name}.png`) });
export const path = (page) => new URL(page.url()).pathname;
export const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

// Waits for a condition of the test's own records (not of the page), up to the default timeout.
export async function until(condition, what, limitMs = 20000) {
  for (const end = Date.now() + limitMs; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    if (await condition()) return;
  }
  assert.fail(`timed out: ${what}`);
}

// First contentful paint and DOM-ready time of the page as loaded.
export function renderTiming(page) {
  return page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const fcp = performance.getEntriesByName("first-contentful-paint")[0];
    return { domContentLoaded: Math.round(nav.domContentLoadedEventEnd), firstContentfulPaint: fcp ? Math.round(fcp.startTime) : null };
  });
}
