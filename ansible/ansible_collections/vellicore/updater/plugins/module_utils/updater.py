# -*- coding: utf-8 -*-
# Copyright: Vellicore contributors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""Running the Vellicore Updater on a managed host and reading its --json documents.

Shared by the devices and firmware modules: finding the tool, checking that it is one
this collection understands, discovering the host's modules, and turning the tool's error
kinds into messages.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import tempfile
import time

# The first release that writes --json documents and updates fleets.
MIN_VERSION = (2, 12, 0)
# Options every run of this collection relies on.
REQUIRED_OPTIONS = ('--json', '--dry-run', '--verify', '--skip-current', '--progress',
                    '--all', '--devices', '--model', '--jobs')
# Options used when the tool has them.
OPTIONAL_OPTIONS = ('--no-verify', '--trusted-keys-dir', '--allow-unsigned')
# Models whose I2C bus holds further modules.
ROUTER_MODELS = ('VC-Router',)

SERIAL_RE = re.compile(r'^[0-9A-Fa-f]{8}$')
BUILD_RE = re.compile(r'^[0-9]{1,10}$')
VERSION_RE = re.compile(r'Updater \(Version: ([0-9]+)\.([0-9]+)\.([0-9]+)')
URL_RE = re.compile(r'^https?://[^/\s:]+(:[0-9]{1,5})?(/\S*)?$')

# What each error kind of the tool's documents means, for the task's message.
KIND_TEXT = {
    'usage': 'the tool refused its command line',
    'server-unreachable': 'the update server could not be reached',
    'server-error': 'the update server did not offer what was asked',
    'device-not-found': 'the device was not found',
    'device-busy': 'another program holds the device',
    'permission': 'a file, directory or device node could not be opened for lack of rights',
    'image-invalid': 'no usable firmware image',
    'image-mismatch': 'the image is not for this device',
    'transfer-failed': 'the transfer to the device failed',
    'device-lost': 'the device went away during the update',
    'verify-failed': 'after the reboot the device runs another build',
    'no-response': 'the device did not answer in time',
    'internal': 'the tool failed',
    'image-unsigned': 'the image carries no signature and trusted keys are set',
    'image-signature-invalid': 'the image signature does not hold',
    'downgrade-refused': 'the chosen build is older than the running one',
    'policy-refused': 'the site policy refuses the build',
    'halted': 'not started: the rollout stopped after a failure',
}


def common_argument_spec():
    """The parameters of every module that runs the tool (documented in the updater doc
    fragment), apart from timeout, whose default differs."""
    return dict(
        updater_path=dict(type='path'),
        store=dict(type='path'),
        routers=dict(type='list', elements='str', default=[]),
    )


class UpdaterError(Exception):
    """A failure the task reports with this message (and the details, when any)."""

    def __init__(self, msg, **details):
        super(UpdaterError, self).__init__(msg)
        self.msg = msg
        self.details = details


def normalize_serial(text):
    """The serial number as eight upper-case hexadecimal digits; ValueError otherwise."""
    value = str(text).strip()
    if not SERIAL_RE.match(value) or int(value, 16) == 0:
        raise ValueError("'%s' is not a serial number (eight hexadecimal digits, not 00000000)"
                         % text)
    return value.upper()


def normalize_build(value):
    """'latest' or the build number as text; ValueError otherwise."""
    text = str(value).strip()
    if text.lower() == 'latest':
        return 'latest'
    if not BUILD_RE.match(text) or int(text) == 0 or int(text) > 4294967295:
        raise ValueError("build '%s' is neither 'latest' nor a build number "
                         "(1 to 4294967295)" % value)
    return str(int(text))


def check_server_url(url):
    if url is not None and not URL_RE.match(url):
        raise ValueError("server_url '%s' is not an http:// or https:// URL" % url)


def check_store(path, check_mode):
    """Fails unless the store's directory can be written; a check run creates nothing."""
    if path is None:
        return
    if not os.path.isabs(path):
        raise UpdaterError("store '%s' is not an absolute path" % path)
    target = os.path.join(path, 'updater')
    if check_mode:
        probe = target
        while not os.path.exists(probe):
            probe = os.path.dirname(probe)
        if not os.path.isdir(probe) or not os.access(probe, os.W_OK | os.X_OK):
            raise UpdaterError("the store %s is not writable (%s is not a writable directory)"
                               % (target, probe))
        return
    try:
        if not os.path.isdir(target):
            os.makedirs(target, 0o755)
        handle, name = tempfile.mkstemp(prefix='.write-test-', dir=target)
        os.close(handle)
        os.unlink(name)
    except (IOError, OSError) as e:
        raise UpdaterError('the store %s is not writable: %s' % (target, e.strerror or e))


def describe_error(error):
    """'kind: message (meaning)' of an error object of a document."""
    if not isinstance(error, dict):
        return 'unknown error'
    kind = error.get('kind') or 'unknown'
    message = error.get('message') or ''
    meaning = KIND_TEXT.get(kind)
    text = kind
    if message:
        text += ': ' + message
    if meaning and meaning not in message:
        text += ' (%s)' % meaning
    return text


def parse_version(text):
    match = VERSION_RE.search(text or '')
    if not match:
        return None
    return tuple(int(part) for part in match.groups())


class Tool:
    """The Updater program of one host, found and checked."""

    def __init__(self, module, path=None, server_url=None, store=None, timeout=1800,
                 model=None):
        self.module = module
        self.model = model
        self.server_url = server_url
        self.store = store
        self.timeout = timeout
        self.path = self._locate(path)
        self.version = None
        self.options = set()
        self.runs = []  # each run of the tool: its arguments, exit status and seconds
        self._probe()

    def _locate(self, path):
        if path:
            if not os.path.isfile(path) or not os.access(path, os.X_OK):
                raise UpdaterError('Updater not found: %s is not an executable file' % path)
            return path
        found = self.module.get_bin_path('Updater')
        if not found:
            raise UpdaterError('Updater not found on the PATH of this host (%s); install the '
                               'vellicore-updater package or give updater_path'
                               % os.environ.get('PATH', ''))
        return found

    def _probe(self):
        # No command: the tool only parses, names every option it does not know, and
        # touches neither devices nor the store.
        argv = [self.path, '--json', '--dry-run', '--verify', '--skip-current',
                '--progress', 'none', '--all', '--devices', '00000001',
                '--model', self.model or 'VC-DIO24', '--jobs', '1',
                '--no-verify', '--trusted-keys-dir', '/', '--allow-unsigned']
        rc, out, err = self._execute(argv, 60)
        self.version = parse_version(err) or parse_version(out)
        if self.version is None:
            raise UpdaterError('%s does not look like the Vellicore Updater: it printed no '
                               'version line' % self.path, stderr=err[-2000:])
        shown = '.'.join(str(v) for v in self.version)
        need = '.'.join(str(v) for v in MIN_VERSION)
        if self.version < MIN_VERSION:
            raise UpdaterError('Updater %s at %s is too old: this collection needs version %s '
                               'or newer (--json documents and fleet updates)'
                               % (shown, self.path, need))
        try:
            json.loads(out)
        except ValueError:
            raise UpdaterError('Updater %s at %s is too old: it writes no --json documents; this '
                               'collection needs a tool with --json and fleet updates'
                               % (shown, self.path))
        text = err + out
        missing = [o for o in REQUIRED_OPTIONS if 'Unknown option: [%s]' % o in text]
        if missing:
            raise UpdaterError('Updater %s at %s is too old: it lacks %s'
                               % (shown, self.path, ', '.join(missing)))
        if self.model and 'Unknown model [' in text:
            line = [t for t in text.splitlines() if 'Unknown model [' in t][0]
            raise UpdaterError("model '%s' is not known to Updater %s: %s"
                               % (self.model, shown, line.strip()))
        self.options = set(o for o in REQUIRED_OPTIONS + OPTIONAL_OPTIONS
                           if 'Unknown option: [%s]' % o not in text)

    def version_text(self):
        return '.'.join(str(v) for v in self.version) if self.version else None

    def has(self, option):
        return option in self.options

    def _execute(self, argv, timeout):
        # under coreutils' timeout, SIGINT first: the tool ends cleanly
        limiter = self.module.get_bin_path('timeout')
        skip = 6 if limiter else 0
        if limiter:
            argv = [limiter, '-s', 'INT', '-k', '30', str(timeout)] + argv
        started = time.time()
        rc, out, err = self.module.run_command(argv, check_rc=False)
        self.runs.append({'args': argv[skip + 1:], 'rc': rc,
                          'seconds': round(time.time() - started, 3)})
        if limiter and rc == 124:
            raise UpdaterError('Updater did not finish within %d s: %s'
                               % (timeout, ' '.join(argv[skip + 1:])), stderr=err[-2000:])
        return rc, out, err

    def common_args(self, store=None):
        args = ['--json']
        if self.server_url:
            args += ['-u', self.server_url]
        store = store if store is not None else self.store
        if store:
            args += ['-i', store]
        return args

    def run(self, args, store=None):
        """Runs the tool with --json; returns (exit status, document, standard error)."""
        argv = [self.path] + self.common_args(store) + list(args)
        rc, out, err = self._execute(argv, self.timeout)
        return rc, self._document(argv, rc, out, err), err

    @staticmethod
    def _document(argv, rc, out, err):
        try:
            doc = json.loads(out)
        except ValueError:
            raise UpdaterError('Updater wrote no JSON document (exit status %d) for: %s'
                               % (rc, ' '.join(argv[1:])), stderr=err[-4000:],
                               stdout=out[-2000:])
        if not isinstance(doc, dict):
            raise UpdaterError('Updater wrote an unexpected document', stdout=out[-2000:])
        return doc

    # -- discovery --

    def _discover(self, args):
        rc, doc, err = self.run(['-D'] + args)
        if rc != 0 or not doc.get('ok', False):
            raise UpdaterError('discovery (-D %s) failed: %s'
                               % (' '.join(args), describe_error(doc.get('error'))),
                               stderr=err[-2000:])
        return doc.get('devices') or []

    def _discover_all(self):
        """One discovery of every transport and router bus when the tool offers it."""
        rc, doc, err = self.run(['-D', '--all'])
        error = doc.get('error') or {}
        if rc != 0 and error.get('kind') == 'usage' and '--all' in (error.get('message') or ''):
            return None
        if rc != 0 or not doc.get('ok', False):
            raise UpdaterError('discovery (-D --all) failed: %s' % describe_error(error),
                               stderr=err[-2000:])
        return doc.get('devices') or []

    def discover(self, routers=None):
        """Every module the host reaches: USB, TCP/IP, and the buses of its routers.

        routers: serial numbers whose bus is searched besides the router models found; each
        device once (the first sighting wins: USB before TCP/IP before a bus).
        """
        found = []
        seen = set()

        def add(entry, router):
            device = device_facts(entry, router)
            if device['serial'] in seen:
                return
            seen.add(device['serial'])
            found.append(device)

        everything = self._discover_all()
        if everything is not None:
            for entry in everything:
                add(entry, _router_of(entry))
        else:
            # one after the other: a module seen on both would be busy for one of two
            # discoveries at the same time
            for transport in ('USB', 'TCPIP'):
                for entry in self._discover(['-t', transport]):
                    add(entry, None)
        searched = set(d['router'] for d in found if d['router'])
        wanted = [d for d in found if d['model'] in ROUTER_MODELS and d['router'] is None]
        for serial in routers or []:
            if serial not in [d['serial'] for d in wanted]:
                match = [d for d in found if d['serial'] == serial]
                wanted.append(match[0] if match else {'serial': serial, 'transport': None})
        for router in wanted:
            if router['serial'] in searched:
                continue
            args = ['-r', router['serial']]
            if router.get('transport') in ('USB', 'TCPIP'):
                args += ['-t', router['transport']]
            for entry in self._discover(args):
                add(entry, router['serial'])
        return found


def _router_of(entry):
    """The router serial number of a bus device in a -D --all document, else None."""
    for key in ('router_serial', 'router'):
        value = entry.get(key)
        if isinstance(value, str) and SERIAL_RE.match(value) and int(value, 16) != 0:
            return value.upper()
    return None


def device_facts(entry, router):
    """The facts of one module from a device entry of a -D document."""
    error = entry.get('error')
    return {
        'serial': str(entry.get('serial', '')).upper(),
        'model': entry.get('model'),
        'build': entry.get('build'),
        'version': entry.get('version'),
        'name': entry.get('name'),
        'transport': entry.get('transport') if router is None else 'via ' + router,
        'router': router,
        'module': entry.get('module'),
        'address': entry.get('address'),
        'error': error.get('kind') if isinstance(error, dict) else None,
    }
