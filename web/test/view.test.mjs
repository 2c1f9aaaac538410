// gbn view in a real browser: Debian's chromium driven by playwright-core,
// on a server that the test starts on 127.0.0.1 and stops.
//   GBN_CLI      the gbn program (default: ../build/bin/gbn)
//   GBN_ARTIFACTS where screenshots go (default: ../build/view-artifacts)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const gbn = process.env.GBN_CLI || join(root, "build", "bin", "gbn");
const artifacts = process.env.GBN_ARTIFACTS || join(root, "build", "view-artifacts");
const work = mkdtempSync(join(tmpdir(), "gbn-view-"));

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    const r = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  return null;
}

// A survey of a few lines, and one line long enough that its profile is decimated.
function makeSurveys() {
  execFileSync(gbn, ["convert", join(root, "examples", "survey.csv"), join(work, "survey.gbn")], { stdio: "pipe" });
  const rows = ["line,fid,X,Y,MAG"];
  for (let line = 1; line <= 3; line++)
    for (let f = 0; f < 60000; f++)
      rows.push(`${line}0,${f},${500000 + f * 2},${7000000 + line * 500 + Math.sin(f / 900) * 40},${50000 + Math.sin(f / 50) * 30 + (f % 7919 === 0 ? 400 : 0)}`);
  writeFileSync(join(work, "long.csv"), rows.join("\n") + "\n");
  execFileSync(gbn, ["convert", join(work, "long.csv"), join(work, "long.gbn")], { stdio: "pipe" });
}

function serve(file) {
  return new Promise((resolve, reject) => {
    const child = spawn(gbn, ["view", file, "--no-browser"], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "", err = "";
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve({ child, url: out.slice(0, nl) });
    });
    child.stderr.on("data", (d) => { err += d; });
    child.on("exit", (code) => reject(new Error(`gbn view exited ${code}: ${err}`)));
  });
}

function stop(child) {
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.on("exit", (code, signal) => resolve({ code, signal }));
    child.kill("SIGINT");
  });
}

let browser;
const executable = findChromium();

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  makeSurveys();
  if (executable) browser = await chromium.launch({ executablePath: executable, args: ["--disable-gpu", "--no-first-run"] });
});

after(async () => {
  if (browser) await browser.close();
  rmSync(work, { recursive: true, force: true });
});

async function openPage(url) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(url);
  await page.waitForSelector("body[data-map-ready='1']", { timeout: 15000 });
  return { page, problems };
}

// pixels of the map that are not the white background
async function inkedPixels(page) {
  return page.evaluate(() => {
    const c = document.getElementById("map"), d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] < 240 || d[i + 1] < 240 || d[i + 2] < 240) n++;
    return n;
  });
}

test("the map draws, a click on a track draws its profile, arrows step through lines", { skip: !executable && "no chromium" }, async () => {
  const { child, url } = await serve(join(work, "survey.gbn"));
  try {
    const { page, problems } = await openPage(url);
    assert.ok((await inkedPixels(page)) > 2000, "the map canvas is blank");
    // the middle kept point of the third line's track
    const at = await page.evaluate(() => {
      const l = window.gbnView.map.lines.find((q) => q.i === 2);
      const k = l.x.length >> 1;
      return window.gbnView.screenOf(l.x[k], l.y[k]);
    });
    await page.mouse.click(at[0], at[1]);
    await page.waitForFunction(() => window.gbnView.selected === 2 && document.body.dataset.profilePoints);
    await page.waitForFunction(() => window.gbnView.plots.length > 0);
    const shown = await page.evaluate(() => ({
      points: +document.body.dataset.profilePoints, raw: document.body.dataset.profileRaw,
      rows: window.gbnView.byIndex.get(2).rows, plots: window.gbnView.plots.length,
      curves: window.gbnView.plots.map((u) => u.series.length - 1),
    }));
    // a line of 240 fids fits the plot's width: every fid, raw
    assert.equal(shown.raw, "true");
    assert.equal(shown.points, shown.rows);
    assert.deepEqual(shown.curves, [1, 1, 1, 8], "EM's eight values as eight curves");
    await page.screenshot({ path: join(artifacts, "viewer.png") });
    const order = await page.evaluate(() => window.gbnView.shown.map((l) => l.i));
    await page.locator("#lines-scroll").focus();
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction((next) => window.gbnView.selected === next, order[order.indexOf(2) + 1]);
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction(() => window.gbnView.selected === 2);
    assert.deepEqual(problems, []);
  } finally {
    const { code } = await stop(child);
    assert.equal(code, 0, "gbn view exits 0 on SIGINT");
  }
});

test("a long line's profile comes decimated and refines as it is zoomed", { skip: !executable && "no chromium" }, async () => {
  const { child, url } = await serve(join(work, "long.gbn"));
  try {
    const { page, problems } = await openPage(url);
    await page.evaluate(() => document.querySelector("#lines tbody tr").click());
    await page.waitForFunction(() => document.body.dataset.profileRaw === "false" && window.gbnView.plots.length > 0);
    const first = await page.evaluate(() => ({ points: +document.body.dataset.profilePoints, total: +document.body.dataset.profileTotal,
      width: window.gbnView.plots[0].width }));
    assert.equal(first.total, 60000);
    assert.ok(first.points <= first.width * 5 && first.points < first.total, `${first.points} points for ${first.width} pixels`);
    await page.evaluate(() => window.gbnView.plots[0].setScale("x", { min: 30000, max: 30400 }));
    await page.waitForFunction(() => document.body.dataset.profileRaw === "true");
    const zoomed = await page.evaluate(() => ({ points: +document.body.dataset.profilePoints, x: window.gbnView.plots[0].data[0] }));
    assert.equal(zoomed.points, 401, "every fid of the zoomed range");
    assert.equal(zoomed.x[0], 30000);
    await page.screenshot({ path: join(artifacts, "viewer-long.png") });
    assert.deepEqual(problems, []);
  } finally {
    assert.equal((await stop(child)).code, 0);
  }
});
