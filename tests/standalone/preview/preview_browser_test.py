#!/usr/bin/env python3
"""The mozaro preview page in a real headless browser: every declared control, UI updates,
the picture following the controls, a dragged slider, a bad value, the point set on the picture.

preview_browser_test.py --mozaro PATH [--screenshot PNG]
Exits 77 (skipped) only when no browser or WebDriver can be had on this machine.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    print("SKIPPED: " + reason + " (tools/setup-debian.sh installs chromium, chromium-driver and python3-selenium)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    skip("python3-selenium is not installed")


def declared_controls(mozaro):
    """(group, name, kind) of every control, from `mozaro params`, which lists them apart from the page."""
    listing = subprocess.run([mozaro, "params"], check=True, capture_output=True, text=True).stdout
    controls, group = [], ""
    for line in listing.splitlines():
        m = re.match(r'^  --(\S+)  "([^"]+)", ([a-z/]+)', line)
        if m:
            controls.append((group, m.group(2), m.group(3)))
        elif line.strip():
            group = line.strip()
    return controls


def about(mozaro):
    """The about text and the maker's address, from `mozaro about`."""
    text = subprocess.run([mozaro, "about"], check=True, capture_output=True, text=True).stdout
    m = re.search(r"^  support: (\S+)$", text, re.M)
    return text.split("\n\nRegistration")[0], m.group(1) if m else None


KIND = {"number": "slider", "choice": "popup", "on/off": "checkbox", "point": "point"}


class Preview:
    def __init__(self, mozaro, tmp):
        # Opening the maker's address goes through xdg-open: a stand-in records it.
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        self.opened = os.path.join(tmp, "opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(opener, 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        # --open hands the page's address to the same opener.
        self.server = subprocess.Popen([mozaro, "preview", "--open"], stdout=subprocess.PIPE, text=True, env=env)
        line = self.server.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.server.kill()
            raise AssertionError("mozaro preview printed no address: " + repr(line))
        self.url = m.group(0)

    def addresses_opened(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().split()

    def stop(self):
        self.server.terminate()
        try:
            status = self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            raise AssertionError("mozaro preview did not stop on SIGTERM")
        assert status == 0, "mozaro preview exited with %d" % status


def start_browser():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        skip("no chromium with chromedriver on this machine")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1360,820", "--force-device-scale-factor=1", "--no-first-run"):
        options.add_argument(arg)
    try:
        return webdriver.Chrome(service=Service(driver), options=options)
    except WebDriverException as e:
        skip("chromium could not be started: " + str(e).splitlines()[0])


def run(mozaro, screenshot):
    controls = declared_controls(mozaro)
    about_text, maker_url = about(mozaro)
    assert len(controls) > 20, "mozaro params listed too few controls: %r" % controls
    tmp = tempfile.mkdtemp(prefix="mozaro-preview-")
    preview = Preview(mozaro, tmp)
    browser = None
    try:
        browser = start_browser()
        wait = WebDriverWait(browser, 20, poll_frequency=0.02)
        browser.get(preview.url)
        wait.until(lambda b: b.execute_script("return document.body.dataset.ready === 'true'"))
        frames = lambda: int(browser.find_element(By.ID, "frame").get_attribute("data-count") or 0)
        wait.until(lambda b: frames() >= 1)

        def row(name):
            return browser.find_element(By.CSS_SELECTOR, '.param[data-name="%s"]' % name)

        def rows():
            """name -> (kind, group, greyed out) of every row on the page, in one call."""
            found = browser.execute_script(
                "return [...document.querySelectorAll('.param')].map(r => [r.dataset.name, r.dataset.kind,"
                " (r.parentElement.closest('.group-body') || r.parentElement).dataset.group || '',"
                " r.classList.contains('disabled')]);")
            return {name: (kind, group, off) for name, kind, group, off in found}

        def disabled(*names):
            now = rows()
            return [now[n][2] for n in names]

        def digest():
            # The shown picture's pixels, hashed in the page.
            return browser.execute_script(
                "const c = document.getElementById('frame');"
                "const a = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let h = 0;"
                "for (let i = 0; i < a.length; i += 7) h = (h * 31 + a[i]) >>> 0;"
                "return c.width + 'x' + c.height + ':' + h;")

        def changed_picture(before_count, before_digest):
            wait.until(lambda b: frames() > before_count and digest() != before_digest)

        # Half resolution: quicker frames, and the point click below maps through the downsampling.
        count = frames()
        Select(browser.find_element(By.ID, "resolution")).select_by_visible_text("Half")
        wait.until(lambda b: frames() > count)
        assert browser.find_element(By.ID, "render-time").text.endswith("320 \u00d7 180")

        # Every declared control is on the page, in its group, as the right kind of control.
        shown = rows()
        for group, name, kind in controls:
            assert name in shown, "the page has no control \"%s\"" % name
            assert shown[name][:2] == (KIND[kind], group), (name, shown[name])
        # The groups start as they are declared: only "Motion" open.
        for group, open_ in (("Tile Layout", False), ("Motion", True), ("Output", False)):
            body = browser.find_element(By.CSS_SELECTOR, '.group-body[data-group="%s"]' % group)
            assert body.is_displayed() == open_, group
        # The banner, drawn by the effect: the pointer turns into a finger over the links only,
        # "About" shows the about text and the logo opens the maker's page.
        banner = browser.find_element(By.ID, "banner")
        wait.until(lambda b: banner.get_attribute("data-ready") == "true")
        size = banner.size
        assert (size["width"], size["height"]) == (262, 46), size

        def at(x, y):
            return ActionChains(browser).move_to_element_with_offset(
                banner, x - size["width"] // 2, y - size["height"] // 2)

        for (x, y), cursor in (((229, 32), "pointer"), ((100, 12), "default"), ((170, 32), "pointer")):
            at(x, y).perform()
            wait.until(lambda b: banner.value_of_css_property("cursor") == cursor)
        at(229, 32).click().perform()
        dialog_text = browser.find_element(By.ID, "about-text")
        wait.until(lambda b: dialog_text.is_displayed())
        assert dialog_text.text.strip() == about_text.strip(), (dialog_text.text, about_text)
        browser.find_element(By.ID, "about-close").click()
        at(30, 20).click().perform()
        wait.until(lambda b: len(preview.addresses_opened()) == 2)
        assert preview.addresses_opened() == [preview.url, maker_url], preview.addresses_opened()

        # Popup separators take no choice.
        tiling = Select(row("Tiling").find_element(By.TAG_NAME, "select"))
        assert [o.is_enabled() for o in tiling.options].count(False) == 3

        # A twirl-down opens on a click.
        row("Tile Layout").click()
        wait.until(lambda b: row("Tile Scale").is_displayed())

        # The effect's UI updates: defaults grey out the width and height, not the scale.
        assert disabled("Tile Scale", "Tile Width", "Tile Height", "Loop Duration (sec)") == [False, True, True, True]
        spacing = ("Repeat", "Horizontal Spacing", "Vertical Spacing", "Brick Offset", "Brick Direction")
        assert not any(disabled(*spacing))

        # Smaller tiles, so that the tiling shows.
        count, before = frames(), digest()
        scale = row("Tile Scale").find_element(By.CSS_SELECTOR, "input.hot")
        scale.clear()
        scale.send_keys("40", Keys.ENTER)
        changed_picture(count, before)

        # "Tiling" to "None": the spacing controls grey out, the seed does not, the picture changes.
        count, before = frames(), digest()
        tiling.select_by_visible_text("None")
        wait.until(lambda b: all(disabled(*spacing)))
        assert disabled("Random Seed") == [False]
        changed_picture(count, before)
        count, before = frames(), digest()
        tiling.select_by_visible_text("Mirror Horizontal")
        wait.until(lambda b: not any(disabled(*spacing)))
        changed_picture(count, before)

        # "Uniform Scaling" off: the scale greys out, width and height (100 %) come on.
        count, before = frames(), digest()
        row("Uniform Scaling").find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        wait.until(lambda b: disabled("Tile Scale", "Tile Width", "Tile Height") == [True, False, False])
        assert row("Tile Width").find_element(By.CSS_SELECTOR, "input.hot").is_enabled()
        changed_picture(count, before)

        # Dragging a slider changes its number and the picture.
        count, before = frames(), digest()
        width = row("Tile Width")
        slider = width.find_element(By.CSS_SELECTOR, "input[type=range]")
        number = width.find_element(By.CSS_SELECTOR, "input.hot")
        start_value = number.get_attribute("value")
        ActionChains(browser).click_and_hold(slider).move_by_offset(-60, 0).move_by_offset(-30, 0).release().perform()
        wait.until(lambda b: number.get_attribute("value") != start_value)
        changed_picture(count, before)

        # A value out of range is refused with a clear message and nothing breaks.
        scale_field = row("Horizontal Spacing").find_element(By.CSS_SELECTOR, "input.hot")
        scale_field.clear()
        scale_field.send_keys("99999", Keys.ENTER)
        message = browser.find_element(By.ID, "message")
        wait.until(lambda b: message.is_displayed())
        assert "Horizontal Spacing" in message.text and "-10000" in message.text, message.text
        scale_field.clear()
        scale_field.send_keys("25", Keys.ENTER)
        wait.until(lambda b: not message.is_displayed())

        # The point control follows a click on the picture.
        point = row("Shift Center To").find_elements(By.CSS_SELECTOR, "input.hot")
        before_point = [p.get_attribute("value") for p in point]
        picture = browser.find_element(By.ID, "frame")
        ActionChains(browser).move_to_element_with_offset(picture, -picture.size["width"] // 4, 0).click().perform()
        wait.until(lambda b: [p.get_attribute("value") for p in point] != before_point)
        x = float(point[0].get_attribute("value"))
        assert x < 320 * 0.6, "a click left of the centre gave x = %g" % x

        # Playing scrolls the lattice: the time moves on and new frames are shown, then it stops.
        speed = row("Scroll Speed X").find_element(By.CSS_SELECTOR, "input.hot")
        speed.clear()
        speed.send_keys("300", Keys.ENTER)
        time_slider = browser.find_element(By.ID, "time")
        play = browser.find_element(By.ID, "play")
        count = frames()
        play.click()
        wait.until(lambda b: int(time_slider.get_attribute("value")) >= 3 and frames() >= count + 3)
        play.click()
        assert play.get_attribute("aria-label") == "Play"
        stopped_at = int(time_slider.get_attribute("value"))

        # The equivalent command line names the settings changed.
        browser.find_element(By.ID, "command-button").click()
        text = browser.find_element(By.ID, "command-text")
        wait.until(lambda b: text.text.startswith("mozaro render"))
        for expected in ("--tiling 'Mirror Horizontal'", "--uniform-scaling off", "--horizontal-spacing 25",
                         "--shift-center-to", "--scroll-speed-x 300", "--frames %d " % stopped_at, "--downsample 2"):
            assert expected in text.text, (expected, text.text)
        browser.find_element(By.ID, "command-close").click()

        # The CPU/GPU choice, offered when the effect takes a GPU device: the frame says where it was rendered.
        device_field = browser.find_element(By.ID, "device-field")
        readout = browser.find_element(By.ID, "render-time")
        if device_field.is_displayed():
            device = Select(browser.find_element(By.ID, "device"))
            device.select_by_index(1)
            wait.until(lambda b: " on GPU " in readout.text)
            device.select_by_value("cpu")
            wait.until(lambda b: " on CPU " in readout.text)
            device.select_by_index(1)
            wait.until(lambda b: " on GPU " in readout.text)
        else:
            print("no GPU device offered: the effect takes none on this machine")
            assert " on CPU " in readout.text

        # Auto resolution in a small window: the fewest pixels that still cover the picture shown.
        browser.set_window_size(760, 500)
        Select(browser.find_element(By.ID, "resolution")).select_by_visible_text("Auto")
        sizes = lambda: browser.execute_script(
            "const c = document.getElementById('frame'); return [c.width, c.clientWidth];")
        wait.until(lambda b: sizes()[0] < 640)
        rendered, shown = sizes()
        factor = 640 // rendered
        assert rendered >= shown - 1 and 640 // (factor + 1) < shown, (rendered, shown)
        browser.set_window_size(1360, 820)

        if screenshot:
            # A picture that shows the tiling, at full resolution.
            count = frames()
            for name, value in (("Tile Width", "45"), ("Seam Feather", "10")):
                field = row(name).find_element(By.CSS_SELECTOR, "input.hot")
                field.clear()
                field.send_keys(value, Keys.ENTER)
            Select(browser.find_element(By.ID, "resolution")).select_by_visible_text("Full")
            wait.until(lambda b: frames() > count and readout.text.endswith("640 \u00d7 360"))
            browser.execute_script("document.getElementById('controls').scrollTop = 0;")
            browser.save_screenshot(screenshot)
            print("screenshot: " + screenshot)
    finally:
        if browser:
            browser.quit()
        preview.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mozaro", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    started = time.monotonic()
    try:
        run(args.mozaro, args.screenshot)
    except TimeoutException as e:
        print("FAILED: the page did not reach the expected state in time", file=sys.stderr)
        raise
    print("preview page passed in %.1f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
