#!/usr/bin/python3
"""The run's HTML page in a real browser (headless Chromium through Selenium).

Two real runs of veltro-run against zar-sim make the pages: a healthy board,
and a board whose Vcc leaves its band in Pwr's cycle 37 beside a noisy ADC
channel and a broken DAC bit. Each page is opened and checked as a reader
sees it: the points per Pwr plot, the ADC plot's points and bars, the banner,
links that land, nothing loaded from outside, and no horizontal overflow at
1280 and at 400 px. Screenshots go to --out.

Exit 0 when every check passed, 1 when one failed, 77 (skipped) when no
browser is installed, unless CI=true, where a missing browser fails.
"""

import argparse
import base64
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
RUN_LIMIT_S = 300  # far beyond a 30 s run on a loaded machine; only a hang reaches it


class Checks:
    def __init__(self):
        self.failed = []

    def expect(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failed.append(what)


def missing_browser():
    """Why the browser cannot run here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return path + " is not installed (scripts/setup installs chromium and chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed for /usr/bin/python3 (scripts/setup installs it)"
    return None


def start_sim(zar_sim, workdir, name, scenario=None):
    args = [zar_sim, "--tcp", "127.0.0.1:0"]
    if scenario:
        args += ["--scenario", scenario]
    err = open(os.path.join(workdir, name + ".sim.err"), "wb")
    sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
    # Its first line says where it listens: "listening tcp 127.0.0.1:PORT".
    ready, _, _ = select.select([sim.stdout], [], [], 30)
    line = sim.stdout.readline().decode() if ready else ""
    if not line.startswith("listening tcp "):
        sim.kill()
        sim.wait(10)
        raise RuntimeError("zar-sim did not say where it listens: %r" % line)
    return sim, line.strip().rsplit(":", 1)[1]


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


def make_pages(args, workdir):
    """Runs veltro-run twice at once, each against its own zar-sim."""
    profile = os.path.join(workdir, "profile.ini")
    with open(profile, "w") as f:
        f.write("[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort=1\r\n")
    env = dict(os.environ, HOME=workdir, XDG_CONFIG_HOME=workdir)
    runs = {}
    sims = []
    try:
        for name, scenario in (("healthy", None), ("failing", args.scenario)):
            sim, port = start_sim(args.zar_sim, workdir, name, scenario)
            sims.append(sim)
            pages = os.path.join(workdir, name)
            os.mkdir(pages)
            out = open(os.path.join(workdir, name + ".run.out"), "wb")
            err = open(os.path.join(workdir, name + ".run.err"), "wb")
            run = subprocess.Popen(
                [args.veltro_run, "--profile", profile, "--port", port, "--html", pages,
                 "--db", os.path.join(workdir, name + ".db"), "--quiet"],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
            runs[name] = (run, pages)
        codes = {}
        deadline = time.monotonic() + RUN_LIMIT_S
        for name, (run, _) in runs.items():
            try:
                codes[name] = run.wait(max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait(10)
                codes[name] = None
        return codes, {name: pages for name, (_, pages) in runs.items()}
    finally:
        for run, _ in runs.values():
            if run.poll() is None:
                run.kill()
                run.wait(10)
        for sim in sims:
            stop(sim)


def open_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                 "--disable-dev-shm-usage"):
        options.add_argument(flag)
    # The driver given here: Selenium never looks for, or fetches, one of its own.
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    return driver


def set_width(driver, width):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": 900, "deviceScaleFactor": 1,
                            "mobile": width < 600})


def screenshot(driver, path, width):
    set_width(driver, width)
    height = driver.execute_script("return document.documentElement.scrollHeight")
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": width, "height": min(height, 16000), "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


# What the page looks like to a reader, in one script run in the page.
SURVEY = """
const pwr = [...document.querySelectorAll('svg.plot.series[data-test="pwr"]')].map(svg => {
  const pts = [...svg.querySelectorAll('circle.pt')];
  return {limit: svg.dataset.limit, points: pts.length,
          red: pts.map((p, i) => p.classList.contains('fail') ? i : -1).filter(i => i >= 0),
          lastRed: pts.length > 0 && pts[pts.length - 1].classList.contains('fail')};
});
const banner = document.getElementById('verdict');
const links = [...document.querySelectorAll('a[href^="#"]')];
return {
  pwr: pwr,
  levels: document.querySelectorAll('svg[data-kind="levels"] circle.pt').length,
  noise: document.querySelectorAll('svg[data-kind="noise"] rect.bar').length,
  noiseRed: [...document.querySelectorAll('svg[data-kind="noise"] rect.bar')]
      .map((b, i) => b.classList.contains('fail') ? i : -1).filter(i => i >= 0),
  banner: banner ? banner.textContent : null,
  bannerColour: banner ? getComputedStyle(banner).backgroundColor : null,
  brokenLinks: links.filter(a => !document.getElementById(a.getAttribute('href').slice(1)))
      .map(a => a.getAttribute('href')),
  infoLinks: document.querySelectorAll('ol.info a.about').length,
  loaded: performance.getEntriesByType('resource').map(e => e.name),
  scripts: document.scripts.length,
};
"""

OVERFLOW = """
document.querySelectorAll('details').forEach(d => d.open = true);
const wide = [...document.body.querySelectorAll('*')].filter(e => {
  const r = e.getBoundingClientRect();
  return r.right > document.documentElement.clientWidth + 1 && !e.closest('.scroll');
}).map(e => e.tagName + (e.className && e.className.baseVal !== undefined ? '.' + e.className.baseVal
                                                                          : '.' + e.className));
return {scrollWidth: document.documentElement.scrollWidth,
        clientWidth: document.documentElement.clientWidth, wide: wide.slice(0, 5)};
"""


def check_page(driver, checks, name, path, out, cycles):
    driver.get("file://" + path)
    s = driver.execute_script(SURVEY)
    failing = name == "failing"
    checks.expect(s["banner"] == ("FAILED" if failing else "PASSED"),
                  "%s: the banner says %s" % (name, s["banner"]))
    checks.expect(s["bannerColour"] == ("rgb(198, 40, 40)" if failing else "rgb(46, 125, 50)"),
                  "%s: the banner is %s" % (name, s["bannerColour"]))
    checks.expect(len(s["pwr"]) == 6, "%s: %d Pwr plots" % (name, len(s["pwr"])))
    for plot in s["pwr"]:
        checks.expect(plot["points"] == cycles,
                      "%s: %s has %d points" % (name, plot["limit"], plot["points"]))
        red_expected = [cycles - 1] if failing and plot["limit"] == "Ccb.Vcc" else []
        checks.expect(plot["red"] == red_expected,
                      "%s: %s red points at %s" % (name, plot["limit"], plot["red"]))
    if failing:
        vcc = [p for p in s["pwr"] if p["limit"] == "Ccb.Vcc"]
        checks.expect(len(vcc) == 1 and vcc[0]["lastRed"], "failing: Vcc's last point is red")
        checks.expect(s["noiseRed"] == [3], "failing: the red noise bar is channel %s"
                      % s["noiseRed"])
        checks.expect(s["infoLinks"] == 4, "failing: %d Info texts link to a reading"
                      % s["infoLinks"])
    checks.expect(s["levels"] == 32, "%s: %d ADC level points" % (name, s["levels"]))
    checks.expect(s["noise"] == 32, "%s: %d ADC noise bars" % (name, s["noise"]))
    checks.expect(not s["brokenLinks"], "%s: broken links %s" % (name, s["brokenLinks"]))
    checks.expect(not s["loaded"] and s["scripts"] == 0,
                  "%s: nothing loaded from outside (%s), %d scripts"
                  % (name, s["loaded"], s["scripts"]))
    for width in (1280, 400):
        set_width(driver, width)
        driver.get("file://" + path)
        o = driver.execute_script(OVERFLOW)
        checks.expect(o["clientWidth"] == width and o["scrollWidth"] <= o["clientWidth"]
                      and not o["wide"],
                      "%s at %d px: page %d px wide in a %d px window %s"
                      % (name, width, o["scrollWidth"], o["clientWidth"], o["wide"]))
        screenshot(driver, os.path.join(out, "%s_%d.png" % (name, width)), width)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--veltro-run", required=True)
    parser.add_argument("--zar-sim", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    why = missing_browser()
    if why:
        if os.environ.get("CI") == "true":
            print("FAIL  no browser under CI: " + why, flush=True)
            return 1
        print("SKIP  " + why, flush=True)
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    checks = Checks()
    workdir = tempfile.mkdtemp(prefix="veltro-browser-")
    driver = None
    try:
        codes, pages = make_pages(args, workdir)
        checks.expect(codes == {"healthy": 0, "failing": 1}, "veltro-run exit codes %s" % codes)
        files = {name: sorted(os.listdir(folder)) for name, folder in pages.items()}
        checks.expect(files == {"healthy": ["CCB_1234.html"], "failing": ["CCB_1234.html"]},
                      "pages written %s" % files)
        for name, folder in pages.items():
            for f in files[name]:
                shutil.copy(os.path.join(folder, f), os.path.join(args.out, name + ".html"))
        if checks.failed:
            for log in sorted(os.listdir(workdir)):
                if log.endswith(".err"):
                    print("--- " + log + "\n" + open(os.path.join(workdir, log)).read()[-2000:])
            return 1
        driver = open_browser()
        check_page(driver, checks, "healthy", os.path.join(pages["healthy"], "CCB_1234.html"),
                   args.out, 50)
        check_page(driver, checks, "failing", os.path.join(pages["failing"], "CCB_1234.html"),
                   args.out, 37)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(workdir, ignore_errors=True)
    print("%d checks failed; screenshots in %s" % (len(checks.failed), args.out), flush=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
