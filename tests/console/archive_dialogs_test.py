#!/usr/bin/python3
"""The archive options dialog and its helpers (schedule, folder, FTP server)
in headless Chromium against a real recserver, and the round trip of what
they save through logrum-reg export and import.

One station: a virtual tone device named as source "ToneSrc", no archives,
one protocol user, a real FTP server on loopback. The clock runs ten times
fast, so one-minute segments finish every six seconds. Every wait is on a
condition.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import console_test  # noqa: E402  (its password and patience)
import station  # noqa: E402
from station import (SERVER_KEY, HttpSession, chromium, end_with_parent, free_port,  # noqa: E402
                     log_in_page)

PASSWORD = console_test.PASSWORD
PATIENCE = console_test.PATIENCE
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Station(station.Recserver):
    """A state folder with one source and one user, and its recserver."""

    def __init__(self, root, name, import_from=None):
        home = os.path.join(root, name)
        super().__init__(console_test.BUILD, root, home, "Tone=tone:440", clock="speed=10",
                         log_path=os.path.join(home, "recserver.log"), patience=PATIENCE)
        self.console_password = PASSWORD
        if import_from is None:
            self.port = free_port()
            self.console_port = free_port()
            self.configure()
        else:
            self.tool("logrum-reg", "import", import_from)

    def configure(self):
        lines = (self.server_lines('"ConsoleFolders"="%s"' % self.root)
                 + ["[%s\\AudioDevices2]" % SERVER_KEY, '"ToneSrc"="3Tone"', ""]
                 + self.user_lines("listener", "listen", {}, full_name="Listener", max_connections=8))
        self.import_reg(lines, os.path.join(self.home, "station.reg"))


def files_below(folder, ending):
    found = []
    for where, _, names in os.walk(folder):
        found += [os.path.join(where, n) for n in names if n.endswith(ending)]
    return found


class ArchiveDialogsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="logrum-dialogs-")
        self.station = Station(self.root, "state")
        self.station.start(self.station.console_port)
        self.ftp_root = os.path.join(self.root, "ftp")
        os.makedirs(os.path.join(self.ftp_root, "up"))
        self.ftp_port = free_port()
        self.ftp = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/support/ftp_server.py"),
                                     "--root", self.ftp_root, "--port", str(self.ftp_port)],
                                    stdout=subprocess.PIPE, text=True, preexec_fn=end_with_parent)
        self.assertTrue(self.ftp.stdout.readline().startswith("ready"))
        self.driver, self.profile = chromium()
        log_in_page(self.driver, self.station)

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.ftp.send_signal(signal.SIGTERM)
        self.ftp.wait()
        self.ftp.stdout.close()
        self.station.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- helpers
    def find(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait(self, condition, message):
        try:
            return WebDriverWait(self.driver, PATIENCE, ignored_exceptions=(
                NoSuchElementException, StaleElementReferenceException)).until(lambda d: condition())
        except Exception as error:
            if callable(message):
                message = message()
            raise AssertionError("%s\n%s" % (message, self.station.log_text()[-4000:])) from error

    def is_open(self, element_id):
        return self.find(element_id).get_attribute("open") is not None

    def answer(self, element_id, text, button):
        """Waits for the message or question `element_id` with `text`, then clicks `button`."""
        text_id = element_id + "-text"
        self.wait(lambda: self.is_open(element_id) and self.find(text_id).text == text,
                  lambda: "%s %r, shown: %r" % (element_id, text, self.find(text_id).text))
        self.find(button).click()
        # The next question may take the same box at once.
        self.wait(lambda: not self.is_open(element_id) or self.find(text_id).text != text,
                  element_id + " answered")

    def cell(self, archive, column):
        return self.driver.execute_script(
            "const cell = document.querySelector(arguments[0]); return cell ? cell.textContent : null;",
            'tr[data-archive="%s"] td[data-column="%s"]' % (archive, column))

    def tab(self, name):
        self.driver.find_element(By.CSS_SELECTOR, '#archive-dialog [data-tab="%s"]' % name).click()

    def typed(self, element_id, text):
        field = self.find(element_id)
        field.clear()
        field.send_keys(text)

    def select_row(self, archive):
        self.driver.find_element(By.CSS_SELECTOR, 'tr[data-archive="%s"]' % archive).click()
        self.wait(lambda: self.driver.find_element(
            By.CSS_SELECTOR, 'tr[data-archive="%s"]' % archive).get_attribute("class") == "selected",
            archive + " selected")

    def export(self, station, name):
        path = os.path.join(self.root, name)
        station.tool("logrum-reg", "export", "HKEY_LOCAL_MACHINE\\Software\\Norvane Systems\\Logrum2", path)
        with open(path) as f:
            return f.read()

    def segments(self, station, archive):
        session = HttpSession(station)
        session.login()
        status, body = session.get("/api/archives/%s/days/%s" % (archive, time.strftime("%Y-%m-%d", time.gmtime())))
        return body["segments"] if status == 200 else []

    # ---- the scenario
    def test_add_record_edit_back_up_and_round_trip(self):
        folder = os.path.join(self.root, "desk")
        copies = os.path.join(self.root, "copies")

        # Add, with a new folder: the create question, then the rights question.
        self.find("btn-add").click()
        self.wait(lambda: self.is_open("archive-dialog"), "the Add dialog")
        self.assertEqual(self.find("ao-caption").text, "Archive Options")
        self.find("ao-ok").click()
        self.answer("message", "Please enter an archive name!", "message-ok")
        self.typed("ao-name", "Desk")
        self.tab("Audio Source")
        Select(self.find("ao-source")).select_by_visible_text("ToneSrc")
        self.tab("Record")
        self.assertEqual(self.find("ao-switch-label").text, "(No switch inputs have been defined!)")
        self.assertFalse(self.find("ao-mode-1").is_enabled())
        self.tab("Segment Size")
        self.typed("ao-duration", "0:20")
        self.find("ao-align-1").click()
        self.wait(lambda: self.find("ao-preview").get_attribute("value").startswith("0:00, 0:20, 0:40, 1:00"),
                  "the segment preview")
        self.typed("ao-duration", "0:01")
        self.find("ao-align-0").click()
        self.tab("Storage")
        self.wait(lambda: self.find("ao-folder").get_attribute("value").endswith("/state/Archive/Desk"),
                  "the default folder")
        self.typed("ao-folder", folder)
        self.find("ao-ok").click()
        self.answer("confirm", "Directory '%s' does not exist! Create it?" % folder, "confirm-yes")
        self.answer("confirm", "Grant all users access rights to the new archive?", "confirm-yes")
        self.wait(lambda: not self.is_open("archive-dialog"), "the dialog closes")
        self.wait(lambda: self.cell("Desk", "Active") == "No", "the new row")
        self.assertTrue(os.path.isdir(folder))
        self.assertIn('"Desk"=dword:00000003', self.export(self.station, "after-add.reg"))

        # Start it and see it record; its options are read-only meanwhile.
        self.select_row("Desk")
        self.find("btn-start").click()
        self.wait(lambda: self.cell("Desk", "Active") == "Yes", "Desk active")
        self.wait(lambda: len(files_below(folder, ".mp3")) >= 1 and self.segments(self.station, "Desk"),
                  "Desk records")
        self.find("btn-edit").click()
        self.wait(lambda: self.is_open("archive-dialog") and
                  self.find("ao-caption").text == "Archive Options [READ ONLY]", "read-only dialog")
        self.tab("Storage")
        self.assertFalse(self.find("ao-days").is_enabled())
        self.find("ao-ok").click()
        self.wait(lambda: not self.is_open("archive-dialog"), "read-only dialog closes")
        self.find("btn-stop").click()
        self.wait(lambda: self.cell("Desk", "Active") == "No", "Desk stopped")

        # Edit after the stop: days, a schedule event, a backup folder and an
        # FTP server tested against the loopback server.
        self.find("btn-edit").click()
        self.wait(lambda: self.is_open("archive-dialog") and
                  self.find("ao-caption").text == "Archive Options", "editable dialog")
        self.assertFalse(self.find("ao-name").is_enabled())
        self.find("ao-edit-events").click()
        self.wait(lambda: self.is_open("schedule-dialog"), "Scheduled Events")
        self.find("schedule-add").click()
        self.wait(lambda: self.is_open("event-dialog") and
                  self.find("event-caption").text == "Add Scheduler Event", "Add Scheduler Event")
        for bit in range(7):
            if self.find("event-day-%d" % bit).is_selected():
                self.find("event-day-%d" % bit).click()
        self.find("event-description").send_keys("Morning show")
        self.find("event-ok").click()
        self.answer("message", "You must have at least one day selected for the start of the event!", "message-ok")
        self.find("event-day-0").click()
        self.find("event-ok").click()
        self.wait(lambda: not self.is_open("event-dialog"), "event confirmed")
        row = [td.text for td in self.driver.find_elements(By.CSS_SELECTOR, "#schedule-events tbody td")]
        self.assertEqual(row, ["Morning show", "12:00:00 AM", "Mo", "Start"])
        self.find("schedule-done").click()
        self.wait(lambda: self.find("ao-enable-scheduler").is_enabled(), "scheduler box enabled")
        self.tab("Storage")
        self.typed("ao-days", "30")
        self.tab("Backup")
        self.find("ao-add-folder").click()
        self.wait(lambda: self.is_open("folder-dialog") and
                  self.find("folder-title").text == "Select Backup Folder", "Select Backup Folder")
        self.typed("folder-path", os.path.join(self.root, "..", "escape"))
        self.find("folder-ok").click()
        self.answer("message", "A folder path may not contain '.' or '..' parts: '%s'." %
                    os.path.join(self.root, "..", "escape"), "message-ok")
        self.typed("folder-path", copies)
        self.find("folder-ok").click()
        self.answer("confirm", 'Directory "%s" does not exist! Create it?' % copies, "confirm-yes")
        self.wait(lambda: not self.is_open("folder-dialog"), "folder chosen")
        self.find("ao-add-ftp").click()
        self.wait(lambda: self.is_open("ftp-dialog"), "Select FTP Server")
        self.typed("ftp-server", "127.0.0.1")
        self.typed("ftp-port", str(self.ftp_port))
        self.typed("ftp-folder", "up")
        self.typed("ftp-user", "station")
        self.typed("ftp-password", "secret")
        self.assertFalse(self.find("ftp-ok").is_enabled())
        self.find("ftp-test").click()
        self.answer("message", "Successfully sent test file to FTP server!", "message-ok")
        self.assertTrue(os.path.exists(os.path.join(self.ftp_root, "up", "ftptest.tmp")))
        self.assertTrue(self.find("ftp-ok").is_enabled())
        self.typed("ftp-folder", "elsewhere")
        self.assertFalse(self.find("ftp-ok").is_enabled())
        self.find("ftp-test").click()
        self.answer("message", "Unable to send test file to FTP server!", "message-ok")
        self.typed("ftp-folder", "up")
        self.wait(lambda: self.find("ftp-ok").is_enabled(), "OK open again for the tested values")
        self.find("ftp-ok").click()
        self.wait(lambda: not self.is_open("ftp-dialog"), "FTP server chosen")
        shown = "ftp://station:****@127.0.0.1:%d/up" % self.ftp_port
        entries = [o.text for o in Select(self.find("ao-backup")).options]
        self.assertEqual(entries, ["folder://" + copies, shown])
        self.find("ao-ok").click()
        self.wait(lambda: not self.is_open("archive-dialog"), "saved")
        exported = self.export(self.station, "after-edit.reg")
        self.assertIn('"MaxDays"=dword:0000001e', exported)
        self.assertIn('"EventCount"=dword:00000001', exported)
        self.assertIn('"BackupString"="folder://%s|ftp://station:' % copies, exported)
        self.assertNotIn("secret", exported)
        self.assertNotIn(":****@", exported)

        # Recording again, the finished segments reach both destinations.
        self.find("btn-start").click()
        self.wait(lambda: files_below(copies, ".mp3") and
                  files_below(os.path.join(self.ftp_root, "up"), ".mp3"), "backups")
        self.find("btn-stop").click()
        self.wait(lambda: self.cell("Desk", "Active") == "No", "Desk stopped again")

        # Round trip: the export imported into a fresh state folder gives the
        # same dialog, and the archive records there too.
        session = HttpSession(self.station)
        session.login()
        status, before = session.get("/api/dialogs/archives/Desk")
        self.assertEqual(status, 200, before)
        self.station.stop()
        shutil.rmtree(folder)
        os.makedirs(folder)
        fresh = Station(self.root, "fresh", import_from=os.path.join(self.root, "after-edit.reg"))
        try:
            fresh.start(self.station.console_port)
            session = HttpSession(fresh)
            session.login()
            status, after = session.get("/api/dialogs/archives/Desk")
            self.assertEqual(status, 200, after)
            self.assertEqual(after["values"], before["values"])
            self.assertEqual(after["version"], before["version"])
            status, body = session.post("/api/command/start", {"archive": "Desk"})
            self.assertEqual(status, 200, body)
            self.wait(lambda: self.segments(fresh, "Desk"), "Desk records on the fresh state folder")
        finally:
            fresh.stop()


if __name__ == "__main__":
    console_test.main()
