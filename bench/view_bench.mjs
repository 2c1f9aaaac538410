// gbn view in a headless Chromium: how long the page takes to be ready
// with the map drawn, a line's profile after a click, a zoom's redraw, and
// the server's peak memory. Prints figures; it is not a test.
//   node bench/view_bench.mjs DIR   (DIR holds wide.gbn and long.gbn from view_survey.py)
//   GBN_CLI, CHROMIUM as for the browser tests
import { spawn, spawnSync } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), "..", "web", "package.json"));
const { chromium } = require("playwright-core");
const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const gbn = process.env.GBN_CLI || join(root, "build", "bin", "gbn");
const dir = process.argv[2];
const chrome = process.env.CHROMIUM || spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).stdout.trim();

function serve(file) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn(gbn, ["view", file, "--no-browser"], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve({ child, url: out.split("\n")[0], started });
    });
    child.on("exit", (code) => reject(new Error(`gbn view exited ${code}`)));
  });
}

const peakKiB = (pid) => +/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1];

async function run(browser, name, line) {
  const file = join(dir, name);
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  const { child, url, started } = await serve(file);
  await page.goto(url);
  await page.waitForSelector("body[data-map-ready='1']", { timeout: 60000 });
  const ready = performance.now() - started;
  const t0 = performance.now();
  await page.evaluate((i) => document.querySelector(`#lines tbody tr[data-i='${i}']`).click(), line);
  await page.waitForFunction(() => window.gbnView.plots.length > 0 && document.body.dataset.profilePoints);
  await page.evaluate(() => new Promise(requestAnimationFrame));
  const click = performance.now() - t0;
  const total = await page.evaluate(() => +document.body.dataset.profileTotal);
  const t1 = performance.now();
  await page.evaluate((n) => {
    document.body.dataset.profilePoints = "";
    const u = window.gbnView.plots[0], x = u.data[0];
    u.setScale("x", { min: x[0] + (x[x.length - 1] - x[0]) * 0.4, max: x[0] + (x[x.length - 1] - x[0]) * 0.41 });
  }, total);
  await page.waitForFunction(() => document.body.dataset.profilePoints !== "");
  await page.evaluate(() => new Promise(requestAnimationFrame));
  const zoom = performance.now() - t1 - 60; // less the page's wait for the drag to settle
  const peak = peakKiB(child.pid);
  child.kill("SIGINT");
  await page.close();
  const mib = statSync(file).size / 2 ** 20;
  console.log(`| ${name} (${mib.toFixed(0)} MiB) | ${ready.toFixed(0)} ms | ${click.toFixed(0)} ms (${total.toLocaleString()} fids) | ${zoom.toFixed(0)} ms | ${(peak / 1024).toFixed(0)} MiB |`);
}

const browser = await chromium.launch({ executablePath: chrome, args: ["--disable-gpu", "--no-first-run"] });
console.log("| file | page ready, map drawn, from the server's start | profile of 4 channels after a click | zoom redraw (fetch and draw) | server peak memory |");
console.log("| --- | --- | --- | --- | --- |");
for (let rep = 0; rep < 3; rep++) {
  await run(browser, "wide.gbn", 1000);
  await run(browser, "long.gbn", 1);
}
await browser.close();
