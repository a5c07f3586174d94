# Print server: a private cupsd in a temporary folder, reached through a local socket. It does not
# touch the machine's own CUPS. Exports CUPS_SERVER for lp/lpstat/lpadmin and KELVARA_CUPS_PAGE_LOG,
# the page log whose lines read "<job>|<user>|<job title>".
if command -v cupsd >/dev/null 2>&1 || [ -x /usr/sbin/cupsd ]; then
  _cups=$KELVARA_SERVICES_DIR/cups
  mkdir -p "$_cups"/{etc,run,log,cache,state,spool}
  chmod 755 "$_cups"  # the lp user runs the backends and must enter it
  chown root:lp "$_cups/spool" && chmod 0710 "$_cups/spool"
  mkdir -p "$_cups/spool/tmp" && chown root:lp "$_cups/spool/tmp" && chmod 1770 "$_cups/spool/tmp"
  cat >"$_cups/etc/cups-files.conf" <<CONF
ServerRoot $_cups/etc
StateDir $_cups/state
CacheDir $_cups/cache
RequestRoot $_cups/spool
TempDir $_cups/spool/tmp
AccessLog $_cups/log/access_log
ErrorLog $_cups/log/error_log
PageLog $_cups/log/page_log
Printcap $_cups/etc/printcap
SystemGroup root lpadmin
CONF
  cat >"$_cups/etc/cupsd.conf" <<CONF
Listen $_cups/run/cups.sock
Browsing No
WebInterface No
IdleExitTimeout 0
PageLogFormat %j|%u|%{job-name}
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  if ! _out=$(/usr/sbin/cupsd -t -c "$_cups/etc/cupsd.conf" -s "$_cups/etc/cups-files.conf" 2>&1); then echo "$_out" >&2; false; fi
  /usr/sbin/cupsd -f -c "$_cups/etc/cupsd.conf" -s "$_cups/etc/cups-files.conf" &
  on_exit "kill $!; wait $!"
  export CUPS_SERVER=$_cups/run/cups.sock
  export KELVARA_CUPS_PAGE_LOG=$_cups/log/page_log
  _cups_running() { lpstat -r | grep -q "scheduler is running"; }
  wait_for 10 _cups_running
fi
