'''Private D-Bus daemons: the system bus on which the BlueZ mock and the
program meet, and the session bus of the desktop. No service directory, so
that nothing is started behind the benchmark's back.'''

import os
import subprocess

from .waiting import BenchError

CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <keep_umask/>
  <listen>unix:dir={directory}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


class Bus:
    def __init__(self, kind, directory):
        os.makedirs(directory, exist_ok=True)
        config = os.path.join(directory, 'bus.conf')
        with open(config, 'w', encoding='utf-8') as file:
            file.write(CONFIG.format(kind=kind, directory=directory))
        self.process = subprocess.Popen(
            ['dbus-daemon', f'--config-file={config}', '--nofork', '--print-address=1'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise BenchError(f'the {kind} bus did not start')

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
