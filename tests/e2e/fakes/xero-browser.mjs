// Stands in for the system browser during a Xero sign-in: given the
// authorisation URL (the opener's one argument), it loads the login page,
// which signs in at once and redirects, then follows the redirect to the
// terminal's loopback callback as a browser would. What it saw is appended
// as one JSON line to $XERO_BROWSER_LOG when that is set.
import fs from "node:fs";

const url = process.argv[2];
const record = (entry) => {
  if (process.env.XERO_BROWSER_LOG) fs.appendFileSync(process.env.XERO_BROWSER_LOG, JSON.stringify(entry) + "\n");
};

try {
  const login = await fetch(url, { redirect: "manual" });
  const location = login.headers.get("location");
  if (login.status !== 302 || !location) {
    record({ url, loginStatus: login.status, error: await login.text() });
    process.exit(1);
  }
  const callback = await fetch(location, { redirect: "manual" });
  record({ url, loginStatus: login.status, callback: location, status: callback.status, page: await callback.text() });
} catch (e) {
  record({ url, error: String(e && e.cause ? e.cause : e) });
  process.exit(1);
}
