#!/usr/bin/python3
"""The vellicore.updater collection driven by the real ansible-playbook over ssh.

Each managed host is a network namespace of its own with its own simulated modules and an
sshd; the controller (this program, in the namespace scripts/netns-run made) reaches host N
at 10.201.N.2 over a veth pair, and every host reaches the reference update server at
10.201.N.1. The collection is installed from the tarball ansible-galaxy builds.

    ansible_test.py --source DIR --updater BIN --sim BIN --harness BIN --server BIN
                    --birdtool BIN [unittest arguments]
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.request

ARGS = None
DIO = 'VC-DIO24'
BUILD, ROUTER_BUILD = 3412, 1700
SERIAL_WORD_AT, SERIAL_TEXT_AT = 0x10100, 0x10200

# host name -> (simulated modules, USB devices of the emulated bus)
HOSTS = {
    'tcp': (['1F00A001', '1F00A002'], []),
    'usb': (['1F00C001'], ['1F00C001']),
    'router': (['1F00D010', '1F00D011'], []),
    'faulty': (['1F00E001'], []),
    'bare': ([], []),
    'old': ([], []),
}
ROUTER = '1F00D010'


def sim_config(host):
    """The simulator configuration of a host's modules (without its [sim] section)."""
    def device(serial, address, model, build, extra):
        return ('[device]\nserial = %s\naddress = %d\nmodel = %d\nfirmware = 2.11.0\n'
                'build = %d\nname = %s bench\nheartbeat_ms = 300\n%s\n'
                % (serial, address, model, build, host, extra))
    on_net = 'tcp = 0\ntcp_address = 10.200.0.1\n'
    if host == 'tcp':
        return device('1F00A001', 4, 15, 3300, on_net) + device('1F00A002', 6, 15, 3300, on_net)
    if host == 'usb':
        return device('1F00C001', 4, 15, 3300, 'tcp = 0\n')
    if host == 'router':
        return (device(ROUTER, 2, 5, 1600, on_net) +
                device('1F00D011', 0x10, 15, 3300, 'router = %s\n' % ROUTER))
    if host == 'faulty':
        return device('1F00E001', 4, 15, 3300, on_net)
    return ''


def fnv_digest(address, data):
    h = 0xcbf29ce484222325
    for b in address.to_bytes(4, 'big') + len(data).to_bytes(4, 'big') + data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return '%016x' % h


class Image:
    """A BIRD image a simulated module takes: a loader, and firmware whose first record
    tells the module its new build."""

    def __init__(self, directory, model, build):
        rng = random.Random(build)
        version = '2.12.0'
        record = b'VCFWINFO' + str(build).ljust(16).encode() + version.ljust(16).encode()
        self.firmware = record + bytes(rng.getrandbits(8) for _ in range(2048))
        loader = os.path.join(directory, '%s.ldr' % model)
        fw = os.path.join(directory, '%s.fw' % model)
        with open(loader, 'wb') as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(300)))
        with open(fw, 'wb') as f:
            f.write(self.firmware)
        self.path = os.path.join(directory, '%s-%d.bird' % (model, build))
        subprocess.run([ARGS.birdtool, 'pack', '-o', self.path, '--build', str(build),
                        '--version', version, '--model', model, '--loader',
                        loader + '@0x20000000', '--firmware', fw + '@0x10000',
                        '--serial-offsets', '%d,%d' % (SERIAL_WORD_AT, SERIAL_TEXT_AT)],
                       check=True, capture_output=True)

    def digest_for(self, serial):
        """The flash digest of a module that holds this image with its serial written in."""
        fw = bytearray(self.firmware)
        value = int(serial, 16)
        word, text = SERIAL_WORD_AT - 0x10000, SERIAL_TEXT_AT - 0x10000
        fw[word:word + 4] = value.to_bytes(4, 'little')
        for i, c in enumerate(serial.upper().encode()):
            fw[text + 2 * i] = c
        return fnv_digest(0x10000, bytes(fw))


def control(path, command):
    """One line to a simulator's control socket; its reply line."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall((command + '\n').encode())
        reply = b''
        while not reply.endswith(b'\n'):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.decode().strip()


def fields(line):
    return dict(w.split('=', 1) for w in line.split() if '=' in w)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError('timed out waiting for ' + what)


HOST_SCRIPT = r'''
set -e
ip link set lo up
ip link add vc0 type veth peer name vc1
ip addr add 10.200.0.1/24 dev vc0
ip addr add 10.200.0.2/24 dev vc1
ip link set vc0 up
ip link set vc1 up
ip route add 224.0.0.0/4 dev vc0
ip route add 232.0.0.0/8 dev vc0
for i in $(seq 200); do ip link show up0 >/dev/null 2>&1 && break; sleep 0.05; done
ip addr add "10.201.$VC_HOST_INDEX.2/24" dev up0
ip link set up0 up
exec "$@"
'''

# Under the USB harness: the sessions get the emulated bus, sshd itself does not.
USB_SSHD = r'''
echo "$VC_SIM_CONTROL" > "$VC_HOST_DIR/sim-control"
printf 'SetEnv LD_PRELOAD=%s UMOCKDEV_DIR=%s PATH=%s\n' "$LD_PRELOAD" "$UMOCKDEV_DIR" \
  "$VC_HOST_PATH" >> "$VC_HOST_DIR/sshd_config"
exec env -u LD_PRELOAD "$@"
'''


class Lab:
    """The update server, the hosts with their modules and sshds, the inventory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='vc-ansible-')
        self.procs = []
        self.sim_control = {}
        self.hosts = {}
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _spawn(self, argv, log, env=None):
        out = open(self.path(log), 'wb')
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        out.close()
        self.procs.append(proc)
        return proc

    def _start(self):
        os.makedirs('/run/sshd', exist_ok=True)  # sshd's privilege separation directory
        subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f', self.path('id')],
                       check=True)
        subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f',
                        self.path('hostkey')], check=True)
        shutil.copy(self.path('id.pub'), self.path('authorized_keys'))
        self._start_server()
        for index, host in enumerate(HOSTS, start=1):
            self._start_host(index, host)
        for host, info in self.hosts.items():
            wait_for(lambda: self._port_open(info['ip'], 22), 10, 'sshd of ' + host)
        # the faulty host's module refuses every firmware piece's sum
        for serial in HOSTS.get('faulty', ([], []))[0]:
            self.control(serial, 'set %s upgrade_bad_sum 2-' % serial)

    def _start_server(self):
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            self.port = s.getsockname()[1]
        self.catalog = self.path('catalog')
        env = dict(os.environ, VC_UPDATE_SERVER_ADDRESS='0.0.0.0')
        self._spawn([os.path.join(ARGS.source, 'scripts/update-server-run.sh'), 'fg',
                     ARGS.server, self.catalog, str(self.port), self.path('server')],
                    'server.log', env)
        os.makedirs(self.path('images'))
        self.dio = Image(self.path('images'), DIO, BUILD)
        self.router_image = Image(self.path('images'), 'VC-Router', ROUTER_BUILD)
        wait_for(self._server_answers, 10, 'the update server')
        for image in (self.dio, self.router_image):
            self._catalog('publish', image.path, '--current')
        for host, (serials, _) in HOSTS.items():
            for serial in serials:
                self._catalog('device', serial, 'VC-Router' if serial == ROUTER else DIO)

    def _catalog(self, *args):
        subprocess.run([ARGS.server, args[0], self.catalog] + list(args[1:]), check=True,
                       capture_output=True)

    def _server_answers(self):
        try:
            url = 'http://127.0.0.1:%d/cgi/u?op=hi&rv=2&' % self.port
            with urllib.request.urlopen(url, timeout=2) as reply:
                return reply.read().startswith(b'ok')
        except OSError:
            return False

    @staticmethod
    def _port_open(ip, port):
        try:
            with socket.create_connection((ip, port), timeout=0.5):
                return True
        except OSError:
            return False

    def _start_host(self, index, host):
        hdir = self.path(host)
        os.makedirs(os.path.join(hdir, 'bin'))
        serials, usb = HOSTS[host]
        if host not in ('bare', 'old'):
            os.symlink(ARGS.updater, os.path.join(hdir, 'bin', 'Updater'))
        if host == 'old':
            with open(os.path.join(hdir, 'bin', 'Updater'), 'w') as f:
                f.write('#!/bin/sh\necho "Updater (Version: 2.10.4 Mar  3 2021)" >&2\n'
                        'echo "Application Usage:" >&2\nexit 0\n')
            os.chmod(os.path.join(hdir, 'bin', 'Updater'), 0o755)
        ip = '10.201.%d.2' % index
        host_path = os.path.join(hdir, 'bin') + ':/usr/sbin:/usr/bin:/sbin:/bin'
        with open(os.path.join(hdir, 'sshd_config'), 'w') as f:
            f.write(textwrap.dedent('''\
                ListenAddress {ip}
                Port 22
                HostKey {key}
                PidFile none
                AuthorizedKeysFile {keys}
                PermitRootLogin prohibit-password
                PasswordAuthentication no
                KbdInteractiveAuthentication no
                UsePAM no
                StrictModes no
                LogLevel ERROR
                ''').format(ip=ip, key=self.path('hostkey'), keys=self.path('authorized_keys')))
            if not usb:
                f.write('SetEnv PATH=%s\n' % host_path)
        sshd = ['/usr/sbin/sshd', '-D', '-e', '-f', os.path.join(hdir, 'sshd_config')]
        command = sshd
        if usb:
            conf = os.path.join(hdir, 'sim.conf')
            with open(conf, 'w') as f:
                f.write(sim_config(host))
            command = [ARGS.harness, '--sim', conf]
            for serial in usb:
                command += ['--device', 'serial=%s,product=0x000F,sim=%s' % (serial, serial)]
            command += ['--', 'bash', '-c', USB_SSHD, 'usb-sshd'] + sshd
        elif serials:
            conf = os.path.join(hdir, 'sim.conf')
            with open(conf, 'w') as f:
                f.write('[sim]\ncontrol = %s\nstatus = %s\n\n%s' % (
                    os.path.join(hdir, 'control'), os.path.join(hdir, 'status'),
                    sim_config(host)))
            command = ['bash', '-c', '"$0" "$1" > "$2" 2>&1 & shift 3; exec "$@"',
                       ARGS.sim, conf, os.path.join(hdir, 'sim.log'), 'x'] + sshd
        env = dict(os.environ, VC_HOST_INDEX=str(index), VC_HOST_DIR=hdir,
                   VC_HOST_PATH=host_path)
        env.pop('LD_PRELOAD', None)
        proc = self._spawn(['unshare', '-n', '--', 'bash', '-c', HOST_SCRIPT, host] + command,
                           host + '.log', env)
        mine = os.readlink('/proc/self/ns/net')
        wait_for(lambda: self._netns(proc.pid) not in (mine, None), 5, 'namespace of ' + host)
        subprocess.run(['ip', 'link', 'add', 'h%d' % index, 'type', 'veth', 'peer', 'name',
                        'up0', 'netns', str(proc.pid)], check=True)
        subprocess.run(['ip', 'addr', 'add', '10.201.%d.1/24' % index, 'dev', 'h%d' % index],
                       check=True)
        subprocess.run(['ip', 'link', 'set', 'h%d' % index, 'up'], check=True)
        self.hosts[host] = {'ip': ip, 'store': os.path.join(hdir, 'store'),
                            'url': 'http://10.201.%d.1:%d/cgi/u' % (index, self.port)}
        if usb:
            marker = os.path.join(hdir, 'sim-control')
            wait_for(lambda: os.path.exists(marker), 10, 'the simulator of ' + host)
            with open(marker) as f:
                path = f.read().strip()
        elif serials:
            path = os.path.join(hdir, 'control')
            wait_for(lambda: os.path.exists(os.path.join(hdir, 'status')), 10,
                     'the simulator of ' + host)
        for serial in serials:
            self.sim_control[serial] = path

    @staticmethod
    def _netns(pid):
        try:
            return os.readlink('/proc/%d/ns/net' % pid)
        except OSError:
            return None

    def control(self, serial, command):
        return control(self.sim_control[serial], command)

    def upgrade(self, serial):
        return fields(self.control(serial, 'upgrade ' + serial))

    def info(self, serial):
        return fields(self.control(serial, 'info ' + serial))

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if os.environ.get('VC_KEEP_LAB'):
            print('lab kept in', self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class Ansible:
    """The collection built and installed, and ansible-playbook against the lab."""

    def __init__(self, lab):
        self.lab = lab
        self.dir = lab.path('ansible')
        os.makedirs(self.dir)
        source = os.path.join(ARGS.source, 'ansible/ansible_collections/vellicore/updater')
        built = subprocess.run(['ansible-galaxy', 'collection', 'build', source,
                                '--output-path', self.dir], capture_output=True, text=True)
        if built.returncode != 0:
            raise RuntimeError('ansible-galaxy collection build: ' + built.stdout + built.stderr)
        self.tarball = os.path.join(self.dir, 'vellicore-updater-1.0.0.tar.gz')
        subprocess.run(['ansible-galaxy', 'collection', 'install', self.tarball, '-p',
                        os.path.join(self.dir, 'collections')], check=True,
                       capture_output=True)
        self.env = dict(os.environ)
        self.env.pop('LD_PRELOAD', None)
        self.env.update({
            'ANSIBLE_COLLECTIONS_PATH': os.path.join(self.dir, 'collections'),
            'ANSIBLE_HOST_KEY_CHECKING': 'False',
            'ANSIBLE_SSH_CONTROL_PATH_DIR': os.path.join(self.dir, 'cp'),
            'ANSIBLE_LOCAL_TEMP': os.path.join(self.dir, 'tmp'),
            'ANSIBLE_REMOTE_TMP': os.path.join(self.dir, 'remote-tmp'),
            'ANSIBLE_NOCOLOR': '1',
            'ANSIBLE_FORKS': '6',
            'ANSIBLE_RETRY_FILES_ENABLED': 'False',
            'ANSIBLE_PIPELINING': 'True',
            'ANSIBLE_PYTHON_INTERPRETER': '/usr/bin/python3',
            'HOME': self.dir,
        })
        inventory = {'all': {'vars': {
            'ansible_user': 'root',
            'ansible_ssh_private_key_file': lab.path('id'),
            'ansible_ssh_common_args': '-o StrictHostKeyChecking=no '
                                       '-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR',
            'out_dir': os.path.join(self.dir, 'out'),
        }, 'hosts': {}}}
        for host, info in lab.hosts.items():
            inventory['all']['hosts'][host] = {'ansible_host': info['ip'],
                                               'vc_store': info['store'],
                                               'vc_server_url': info['url']}
        # the group the collection's example playbook rolls a build across
        inventory['all']['children'] = {'vellicore_hosts': {'hosts': {
            'tcp': {}, 'usb': {}, 'router': {}}}}
        self.inventory = os.path.join(self.dir, 'inventory.json')
        with open(self.inventory, 'w') as f:
            json.dump(inventory, f)
        self.runs = 0

    def playbook(self, text, *extra):
        """Runs the playbook; returns (exit status, output, {host: its last task's result})
        (the tree callback writes them)."""
        self.runs += 1
        out_dir = os.path.join(self.dir, 'out', str(self.runs))
        os.makedirs(out_dir)
        path = os.path.join(self.dir, 'play%d.yml' % self.runs)
        with open(path, 'w') as f:
            f.write(text)
        env = dict(self.env, ANSIBLE_CALLBACKS_ENABLED='ansible.builtin.tree',
                   ANSIBLE_CALLBACK_TREE_DIR=out_dir)
        started = time.monotonic()
        r = subprocess.run(['ansible-playbook', '-i', self.inventory, path] + list(extra),
                           capture_output=True, text=True, env=env, timeout=300)
        self.seconds = time.monotonic() - started
        print('  playbook %d: %.1f s' % (self.runs, self.seconds), file=sys.stderr)
        registered = {}
        for name in os.listdir(out_dir):
            with open(os.path.join(out_dir, name)) as f:
                registered[name] = json.load(f)
        return r.returncode, r.stdout + r.stderr, registered


def recap(output):
    """{host: {ok: n, changed: n, ...}} from the PLAY RECAP."""
    hosts = {}
    for line in output.split('PLAY RECAP')[-1].splitlines():
        m = re.match(r'^(\S+)\s+:\s+(.*)$', line)
        if m:
            hosts[m.group(1)] = dict((k, int(v)) for k, v in re.findall(r'(\w+)=(\d+)',
                                                                        m.group(2)))
    return hosts


def firmware_task(options, **task):
    params = {'server_url': '{{ vc_server_url }}', 'store': '{{ vc_store }}', 'jobs': 2}
    params.update(options)
    task['vellicore.updater.firmware'] = params
    return task


def looped_task(variants):
    """One firmware task run once per variant of the parameters."""
    return {'vellicore.updater.firmware': {}, 'args': '{{ item }}',
            'loop': [firmware_task(v)['vellicore.updater.firmware'] for v in variants]}


def update_play(hosts, options=None, **play):
    """A play of one firmware task on the hosts (JSON is YAML)."""
    play.update({'hosts': hosts, 'gather_facts': False,
                 'tasks': [firmware_task(options or {})]})
    return json.dumps([play], indent=1)


class Collection(unittest.TestCase):
    """The playbook runs, in order: bad input and hosts without a usable tool, check mode, a
    failing host that stops a rolling play, the first run, the second run."""

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.lab = Lab()
        cls.ansible = Ansible(cls.lab)
        print('lab and collection ready in %.1f s' % (time.monotonic() - started),
              file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def assertUntouched(self, serials):
        for serial in serials:
            up = self.lab.upgrade(serial)
            self.assertEqual(up.get('inits'), '0', '%s was asked to upgrade: %s' % (serial, up))
            self.assertEqual(up.get('prepares'), '0', serial)

    def test_1_bad_input_and_unusable_tools_fail_clearly_and_touch_nothing(self):
        cases = [
            ('unknown', {'colour': 'blue'}, 'Unsupported parameters'),
            ('build', {'build': '34x'}, "build '34x' is neither 'latest' nor a build number"),
            ('serial', {'devices': ['1F00A0']}, "'1F00A0' is not a serial number"),
            ('absent', {'devices': ['1F00A0EE']}, 'module(s) 1F00A0EE not found on this host'),
            ('model', {'model': 'VC-Nothing'}, "model 'VC-Nothing' is not known"),
            ('server', {'server_url': 'http://127.0.0.1:1/cgi/u'}, 'server-unreachable'),
            ('store', {'store': '/etc/hostname'}, 'is not writable'),
        ]
        # spread over hosts that run at once; those without a usable tool fail for real
        spread = {'tcp': ['absent', 'server'], 'router': ['unknown', 'build', 'serial'],
                  'faulty': ['model', 'store']}
        options = dict((name, opts) for name, opts, _ in cases)
        variants = dict((host, looped_task([options[n] for n in names])['loop'])
                        for host, names in spread.items())
        variants['bare'] = variants['old'] = looped_task([{}, {'updater_path': '/bin/true'}])['loop']
        task = looped_task([])
        task['loop'] = '{{ vc_variants[inventory_hostname] }}'
        task['ignore_errors'] = "{{ inventory_hostname not in ['bare', 'old'] }}"
        rc, out, registered = self.ansible.playbook(json.dumps([
            {'hosts': 'tcp:router:faulty:bare:old', 'gather_facts': False,
             'vars': {'vc_variants': variants}, 'tasks': [task]}]))
        results = {}
        for host, names in spread.items():
            self.assertIn(host, registered, out)
            results.update(zip(names, registered[host]['results']))
        for name, _, expected in cases:
            with self.subTest(name):
                r = results[name]
                self.assertTrue(r.get('failed'), r)
                self.assertIn(expected, r.get('msg', ''), r)
                self.assertNotIn('Traceback', json.dumps(r))
                self.assertNotIn('module_stderr', r)
        self.assertIn('1F00A001', results['server']['msg'])
        self.assertEqual(results['server']['failed_devices'], ['1F00A001', '1F00A002'])
        self.assertUntouched(['1F00A001', '1F00A002', ROUTER, '1F00D011', '1F00E001'])

        self.assertNotEqual(rc, 0, out)
        self.assertEqual(recap(out)['bare']['failed'], 1, out)
        self.assertEqual(recap(out)['old']['failed'], 1, out)
        bare, old = registered['bare']['results'], registered['old']['results']
        self.assertIn('Updater not found on the PATH of this host', bare[0]['msg'])
        self.assertIn('Updater 2.10.4 at ', old[0]['msg'])
        self.assertIn('is too old: this collection needs version 2.12.0', old[0]['msg'])
        for r in (bare[1], old[1]):
            self.assertIn('/bin/true does not look like the Vellicore Updater', r['msg'])
            self.assertNotIn('Traceback', json.dumps(r))

    def test_2_check_mode_plans_and_sends_nothing(self):
        # the collection's example playbook, then a play that shows what it registered
        play = [{'import_playbook': 'vellicore.updater.rollout'},
                {'hosts': 'tcp', 'gather_facts': False,
                 'tasks': [{'ansible.builtin.debug': {'var': 'vc_update'}}]}]
        rc, out, registered = self.ansible.playbook(json.dumps(play), '--check', '--diff',
                                                    '--limit', 'tcp')
        self.assertEqual(rc, 0, out)
        self.assertEqual(recap(out)['tcp']['changed'], 1, out)
        self.assertEqual(recap(out)['tcp']['failed'], 0, out)
        result = registered['tcp']['vc_update']
        self.assertTrue(result['changed'])
        self.assertEqual(sorted(result['updated']), ['1F00A001', '1F00A002'])
        for device in result['devices']:
            self.assertEqual((device['result'], device['plan'], device['before'],
                              device['after']), ('planned', 'upgrade', 3300, BUILD), device)
        # the diff (the tree callback keeps it out of the saved result)
        for line in ('-1F00A001: build 3300', '+1F00A001: build %d' % BUILD):
            self.assertIn('\n' + line + '\n', out)
        self.assertUntouched(['1F00A001', '1F00A002'])
        self.assertEqual(self.lab.info('1F00A001').get('build'), '3300')
        store = os.path.join(self.lab.hosts['tcp']['store'], 'updater', '1F00A001')
        self.assertFalse(os.path.exists(os.path.join(store, '%d.bird' % BUILD)),
                         'check mode downloaded into the store')

    def test_3_failing_host_stops_the_rolling_play(self):
        rc, out, registered = self.ansible.playbook(
            update_play('faulty:router', serial=1, max_fail_percentage=0))
        self.assertNotEqual(rc, 0, out)
        hosts = recap(out)
        self.assertEqual(hosts.get('faulty', {}).get('failed'), 1, out)
        self.assertNotIn('router', hosts, 'the host after the failing one was run')
        result = registered['faulty']
        self.assertIn('1 of 1 module(s) failed', result['msg'])
        self.assertIn('1F00E001', result['msg'])
        self.assertIn('transfer-failed', result['msg'])
        self.assertEqual(result['failed_devices'], ['1F00E001'])
        self.assertEqual(result['devices'][0]['error_kind'], 'transfer-failed')
        self.assertNotIn('router', registered)
        self.assertUntouched([ROUTER, '1F00D011'])

    def test_4_first_run_updates_every_module(self):
        rc, out, registered = self.ansible.playbook(update_play('tcp:usb:router'), '--diff')
        self.first_run_seconds = self.ansible.seconds
        self.assertEqual(rc, 0, out)
        hosts = recap(out)
        expected = {'tcp': ['1F00A001', '1F00A002'], 'usb': ['1F00C001'],
                    'router': ['1F00D011', ROUTER]}
        for host, serials in expected.items():
            with self.subTest(host):
                self.assertEqual(hosts[host]['changed'], 1, out)
                self.assertEqual(hosts[host]['failed'], 0, out)
                result = registered[host]
                self.assertEqual(sorted(result['updated']), sorted(serials), result)
                by_serial = dict((d['serial'], d) for d in result['devices'])
                self.assertEqual(sorted(by_serial), sorted(serials))
                for serial in serials:
                    image = self.lab.router_image if serial == ROUTER else self.lab.dio
                    build = ROUTER_BUILD if serial == ROUTER else BUILD
                    device = by_serial[serial]
                    self.assertEqual((device['result'], device['after'], device['verified']),
                                     ('updated', build, True), device)
                    self.assertEqual(self.lab.upgrade(serial).get('flash_digest'),
                                     image.digest_for(serial), serial)
                    self.assertEqual(self.lab.info(serial).get('build'), str(build))
        self.assertEqual(registered['usb']['devices'][0]['transport'], 'USB')
        self.assertEqual(registered['router']['devices'][0]['transport'], 'via ' + ROUTER)
        print('first run of tcp, usb and router: %.1f s' % self.ansible.seconds,
              file=sys.stderr)
        for host in expected:
            for run in registered[host]['runs']:
                print('  %s: %.2f s  Updater %s' % (host, run['seconds'], ' '.join(run['args'])),
                      file=sys.stderr)

    def test_5_second_run_changes_nothing(self):
        inits = dict((s, self.lab.upgrade(s)['inits'])
                     for s in ('1F00A001', '1F00A002', '1F00C001', ROUTER, '1F00D011'))
        play = json.loads(update_play('tcp:usb:router'))
        play[0]['tasks'][0]['register'] = 'vc_update'
        play[0]['tasks'] = [{'vellicore.updater.devices': {'store': '{{ vc_store }}'}}] + \
            play[0]['tasks'] + [{'ansible.builtin.debug': {'msg': {
                'update': '{{ vc_update }}', 'facts': '{{ ansible_facts.vellicore_devices }}'}}}]
        rc, out, saved = self.ansible.playbook(json.dumps(play))
        registered = dict((host, saved[host]['msg']['update']) for host in saved)
        # the facts of each host's modules, as the devices module gathered them
        facts = dict((d['serial'], d) for host in saved for d in saved[host]['msg']['facts'])
        self.assertEqual(sorted(facts), sorted(inits), out)
        for serial, device in facts.items():
            build = ROUTER_BUILD if serial == ROUTER else BUILD
            self.assertEqual((device['model'], device['build'], device['version']),
                             ('VC-Router' if serial == ROUTER else DIO, build, '2.12.0'), device)
        self.assertEqual((facts['1F00C001']['transport'], facts['1F00C001']['router']),
                         ('USB', None))
        self.assertEqual((facts['1F00A001']['transport'], facts['1F00A001']['address']),
                         ('TCPIP', '10.200.0.1'))
        self.assertEqual((facts['1F00D011']['transport'], facts['1F00D011']['router']),
                         ('via ' + ROUTER, ROUTER))
        self.assertEqual(facts['1F00A001']['name'], 'tcp bench')
        self.assertEqual(rc, 0, out)
        for host in ('tcp', 'usb', 'router'):
            self.assertEqual(recap(out)[host]['changed'], 0, out)
            self.assertEqual(registered[host]['updated'], [])
            for device in registered[host]['devices']:
                self.assertEqual(device['result'], 'current', device)
        for serial, count in inits.items():
            self.assertEqual(self.lab.upgrade(serial)['inits'], count, serial)

# Sanity tests of ansible-test that install their own requirements from the Python package
# index (unreachable here): the others run, and ansible-doc and ansible-lint stand in.
SANITY_NEEDING_PYPI = ('ansible-doc', 'import', 'pep8', 'pylint', 'runtime-metadata',
                       'validate-modules', 'yamllint')


class Static(unittest.TestCase):
    """The collection's documentation renders, and the linters find nothing."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='vc-ansible-static-')
        cls.root = os.path.join(cls.dir, 'ansible_collections')
        cls.collection = os.path.join(cls.root, 'vellicore', 'updater')
        shutil.copytree(os.path.join(ARGS.source, 'ansible/ansible_collections/vellicore/updater'),
                        cls.collection)
        cls.env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=cls.dir, ANSIBLE_NOCOLOR='1',
                       NO_COLOR='1', HOME=cls.dir, XDG_CACHE_HOME=os.path.join(cls.dir, 'cache'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_here(self, argv):
        return subprocess.run(argv, cwd=self.collection, capture_output=True, text=True,
                              env=self.env, timeout=300)

    def test_ansible_doc_renders_the_modules(self):
        for module, words in (('firmware', ['server_url', 'trusted_keys_dir', 'check_mode',
                                            'RETURN VALUES', 'failed_devices']),
                              ('devices', ['vellicore_devices', 'routers'])):
            r = self.run_here(['ansible-doc', 'vellicore.updater.' + module])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn('ERROR', r.stderr)
            for word in words:
                self.assertIn(word, r.stdout, module)

    def test_documented_parameters_are_the_accepted_ones(self):
        # what ansible-test's validate-modules would check first, from the package index
        for module in ('firmware', 'devices'):
            name = 'vellicore.updater.' + module
            r = self.run_here(['ansible-doc', '--json', name])
            self.assertEqual(r.returncode, 0, r.stderr)
            documented = set(json.loads(r.stdout)[name]['doc']['options'])
            r = self.run_here(['ansible', 'localhost', '-m', name, '-a', 'zz_unknown=1'])
            accepted = re.search(r'Supported parameters include: ([^."]*)', r.stdout + r.stderr)
            self.assertIsNotNone(accepted, r.stdout + r.stderr)
            accepted = set(p.strip() for p in accepted.group(1).split(','))
            self.assertEqual(documented, accepted, module)

    def test_ansible_lint(self):
        r = self.run_here(['ansible-lint', '--offline', '-p'])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('Passed with production profile', r.stdout + r.stderr)

    def test_ansible_test_sanity(self):
        python = '%d.%d' % sys.version_info[:2]
        argv = ['ansible-test', 'sanity', '--python', python]
        for test in SANITY_NEEDING_PYPI:
            argv += ['--skip-test', test]
        r = self.run_here(argv)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('Running sanity test "compile"', r.stdout + r.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ('source', 'updater', 'sim', 'harness', 'server', 'birdtool'):
        parser.add_argument('--' + name, required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0 or os.environ.get('VC_IN_NETNS') != '1':
        print('needs root inside scripts/netns-run', file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
