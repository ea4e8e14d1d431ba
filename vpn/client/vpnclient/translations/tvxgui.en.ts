<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="en">
<context>
    <name>CertErrorDlg</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="78"/>
        <source>Certificate for &apos;%1&apos;</source>
        <translation>Certificate for &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="83"/>
        <source>Do you want to continue?</source>
        <translation>Do you want to continue?</translation>
    </message>
</context>
<context>
    <name>CertificateDlg</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="128"/>
        <source>Common name (%1)</source>
        <translation>Common name (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="129"/>
        <source>Country name (%1)</source>
        <translation>Country name (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="130"/>
        <source>Locality name (%1)</source>
        <translation>Locality name (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="131"/>
        <source>State or province name (%1)</source>
        <translation>State or province name (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="132"/>
        <source>Organization name (%1)</source>
        <translation>Organization name (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="133"/>
        <source>Organizational unit (%1)</source>
        <translation>Organizational unit (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="134"/>
        <source>E-mail address (%1)</source>
        <translation>E-mail address (%1)</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="145"/>
        <source>Issued to:</source>
        <translation>Issued to:</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="147"/>
        <source>Serial number</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="148"/>
        <source>Issued by:</source>
        <translation>Issued by:</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="150"/>
        <source>Validity</source>
        <translation>Validity</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="151"/>
        <source>Issued on</source>
        <translation>Issued on</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="152"/>
        <source>Expires on</source>
        <translation>Expires on</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="155"/>
        <source>Fingerprints</source>
        <translation>Fingerprints</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="156"/>
        <source>MD5 fingerprint</source>
        <translation>MD5 fingerprint</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="53"/>
        <source>en_US</source>
        <comment>the locale of this translation&apos;s dates</comment>
        <translation>en_US</translation>
    </message>
</context>
<context>
    <name>CheckCertDlg</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="48"/>
        <source>Certificate for &apos;%1&apos;</source>
        <translation>Certificate for &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="57"/>
        <source>The security certificate was issued by a trusted certificate authority.</source>
        <translation>The security certificate was issued by a trusted certificate authority.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="58"/>
        <source>The security certificate was issued by an untrusted certificate authority.</source>
        <translation>The security certificate was issued by an untrusted certificate authority.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="59"/>
        <source>Date of the certificate is valid.</source>
        <translation>Date of the certificate is valid.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="60"/>
        <source>The security certificate is not valid yet or its validity has already expired.</source>
        <translation>The security certificate is not valid yet or its validity has already expired.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="62"/>
        <source>The name referred in the certificate matches the server&apos;s name.</source>
        <translation>The name referred in the certificate matches the server&apos;s name.</translation>
    </message>
    <message>
        <location filename="../cert_dlgs.cpp" line="63"/>
        <source>The name referred in the certificate does not match with the server&apos;s name.</source>
        <translation>The name referred in the certificate does not match with the server&apos;s name.</translation>
    </message>
</context>
<context>
    <name>CheckCertificate</name>
    <message>
        <location filename="../cert_dlgs.cpp" line="41"/>
        <source>Certificate for &apos;%1&apos;</source>
        <translation>Certificate for &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="24"/>
        <source>An error occurred while checking the certificate root.</source>
        <translation>An error occurred while checking the certificate root.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="26"/>
        <source>An error occurred while checking the certificate CN.</source>
        <translation>An error occurred while checking the certificate CN.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="28"/>
        <source>An error occurred while checking the certificate chain&apos;s validity.</source>
        <translation>An error occurred while checking the certificate chain&apos;s validity.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="30"/>
        <source>Unable to check whether the VPN server&apos;s security certificate has or has not been revoked.</source>
        <translation>Unable to check whether the VPN server&apos;s security certificate has or has not been revoked.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="67"/>
        <location filename="../check_cert.cpp" line="73"/>
        <source>Unable to check the server certificate.</source>
        <translation>Unable to check the server certificate.</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="78"/>
        <source>&lt;nobr&gt;Validity of the security certificate has been revoked!&lt;br&gt;VPN servers with revoked security certificates are not trusted.&lt;/nobr&gt;</source>
        <translation>&lt;nobr&gt;Validity of the security certificate has been revoked!&lt;br&gt;VPN servers with revoked security certificates are not trusted.&lt;/nobr&gt;</translation>
    </message>
    <message>
        <location filename="../check_cert.cpp" line="83"/>
        <source>Unable to get fingerprint of the server certificate.</source>
        <translation>Unable to get fingerprint of the server certificate.</translation>
    </message>
</context>
<context>
    <name>Config</name>
    <message>
        <location filename="../config.cpp" line="52"/>
        <source>Cannot read user configuration.</source>
        <translation>Cannot read user configuration.</translation>
    </message>
    <message>
        <location filename="../config.cpp" line="66"/>
        <source>Cannot read persistent configuration.</source>
        <translation>Cannot read persistent configuration.</translation>
    </message>
    <message>
        <location filename="../config.cpp" line="81"/>
        <source>Cannot save user configuration.</source>
        <translation>Cannot save user configuration.</translation>
    </message>
    <message>
        <location filename="../config.cpp" line="87"/>
        <source>Cannot save persistent configuration.</source>
        <translation>Cannot save persistent configuration.</translation>
    </message>
    <message>
        <source>The store of accepted server certificates &quot;%1&quot; cannot be read: %2.

Until it can be read, you are asked about every server&apos;s certificate again, and no answer is saved.</source>
        <translation>The store of accepted server certificates &quot;%1&quot; cannot be read: %2.

Until it can be read, you are asked about every server&apos;s certificate again, and no answer is saved.</translation>
    </message>
    <message>
        <source>The store of accepted server certificates &quot;%1&quot; cannot be saved: %2.

Your answers hold until Vantrel VPN Client ends; unless a later save succeeds, you are asked about those servers again after that.</source>
        <translation>The store of accepted server certificates &quot;%1&quot; cannot be saved: %2.

Your answers hold until Vantrel VPN Client ends; unless a later save succeeds, you are asked about those servers again after that.</translation>
    </message>
</context>
<context>
    <name>ConnectDlg</name>
    <message>
        <location filename="../connect_dlg.cpp" line="176"/>
        <source>Disconnected</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="181"/>
        <source>Connecting...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="186"/>
        <source>Connected to &apos;%1&apos; in persistent mode (client in LAN)</source>
        <translation>Connected to &apos;%1&apos; in persistent mode (client in LAN)</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="188"/>
        <source>Connected to &apos;%1&apos; in persistent mode</source>
        <translation>Connected to &apos;%1&apos; in persistent mode</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="190"/>
        <source>Connected to &apos;%1&apos; (client in LAN)</source>
        <translation>Connected to &apos;%1&apos; (client in LAN)</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="192"/>
        <source>Connected to &apos;%1&apos;</source>
        <translation>Connected to &apos;%1&apos;</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp" line="197"/>
        <source>Disconnecting...</source>
        <translation>Disconnecting...</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>This VPN connection was made by another user. Only that user or an administrator can disconnect it.</source>
        <translation>This VPN connection was made by another user. Only that user or an administrator can disconnect it.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The Vantrel VPN Client Service refused to disconnect.</source>
        <translation>The Vantrel VPN Client Service refused to disconnect.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used. The persistent connection saved for it could not be taken back; an administrator should check the persistent configuration.</source>
        <translation>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used. The persistent connection saved for it could not be taken back; an administrator should check the persistent configuration.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used. The persistent configuration was not changed.</source>
        <translation>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used. The persistent configuration was not changed.</translation>
    </message>
    <message>
        <location filename="../connect_dlg.cpp"/>
        <source>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used.</source>
        <translation>The connection attempt to &apos;%1&apos; has ended, so the answer to its certificate question was not used.</translation>
    </message>
</context>
<context>
    <name>ComConfig</name>
    <message>
        <location filename="../com_config.cpp" line="17"/>
        <source>You are not authorised to change the persistent VPN connection of this computer.</source>
        <translation>You are not authorised to change the persistent VPN connection of this computer.</translation>
    </message>
    <message>
        <location filename="../com_config.cpp" line="18"/>
        <source>Cannot start tvxadm due to error: %1</source>
        <translation>Cannot start tvxadm due to error: %1</translation>
    </message>
    <message>
        <location filename="../com_config.cpp" line="19"/>
        <source>Incorrect version of the Vantrel VPN Client Admin Config API (%1).&lt;br&gt;Please reinstall Vantrel VPN Client to solve this problem.</source>
        <translation>Incorrect version of the Vantrel VPN Client Admin Config API (%1).&lt;br&gt;Please reinstall Vantrel VPN Client to solve this problem.</translation>
    </message>
    <message>
        <location filename="../com_config.cpp" line="22"/>
        <source>Call of tvxadm failed due to error: %1</source>
        <translation>Call of tvxadm failed due to error: %1</translation>
    </message>
    <message>
        <source>No authentication agent is running, so no administrator&apos;s password can be asked for. Log in to a desktop session that runs a polkit authentication agent and try again.</source>
        <translation>No authentication agent is running, so no administrator&apos;s password can be asked for. Log in to a desktop session that runs a polkit authentication agent and try again.</translation>
    </message>
    <message>
        <source>cannot run %1: %2</source>
        <translation>cannot run %1: %2</translation>
    </message>
    <message>
        <source>no process can be started: %1</source>
        <translation>no process can be started: %1</translation>
    </message>
    <message>
        <source>exit status %1</source>
        <translation>exit status %1</translation>
    </message>
    <message>
        <source>ended by signal %1</source>
        <translation>ended by signal %1</translation>
    </message>
    <message>
        <source>the helper closed its output but did not end</source>
        <translation>the helper closed its output but did not end</translation>
    </message>
    <message>
        <source>cannot write to the helper</source>
        <translation>cannot write to the helper</translation>
    </message>
    <message>
        <source>not an answer</source>
        <translation>not an answer</translation>
    </message>
    <message>
        <source>the helper ended</source>
        <translation>the helper ended</translation>
    </message>
</context>
<context>
    <name>PersistentDlg</name>
    <message>
        <location filename="../persistent_dlg.cpp" line="34"/>
        <source>Persistent VPN connection can be established only by an administrator.</source>
        <translation>Persistent VPN connection can be established only by an administrator.</translation>
    </message>
    <message>
        <location filename="../persistent_dlg.cpp" line="63"/>
        <source>Persistent VPN connection can be disconnected only by an administrator.</source>
        <translation>Persistent VPN connection can be disconnected only by an administrator.</translation>
    </message>
    <message>
        <location filename="../persistent_dlg.cpp" line="68"/>
        <source>Do you really want to disconnect persistent VPN connection?</source>
        <translation>Do you really want to disconnect persistent VPN connection?</translation>
    </message>
    <message>
        <location filename="../persistent_dlg.cpp" line="24"/>
        <source>Cannot save persistent configuration.</source>
        <translation>Cannot save persistent configuration.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <location filename="../gui_helpers.cpp" line="106"/>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN Client</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="27"/>
        <source>Connection established successfully</source>
        <translation>Connection established successfully</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="28"/>
        <source>Unable to register VPN connection</source>
        <translation>Unable to register VPN connection</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="29"/>
        <source>Unable to add route</source>
        <translation>Unable to add route</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="30"/>
        <source>Call to VVpnSecretStartSending() failed</source>
        <translation>Call to VVpnSecretStartSending() failed</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="31"/>
        <source>Call to VVpnSecretStopSending() failed</source>
        <translation>Call to VVpnSecretStopSending() failed</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="32"/>
        <source>Protocol version of the VPN client is too low</source>
        <translation>Protocol version of the VPN client is too low</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="33"/>
        <source>Protocol version of the VPN server is too low</source>
        <translation>Protocol version of the VPN server is too low</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="34"/>
        <source>Unable to negotiate VPN protocol version</source>
        <translation>Unable to negotiate VPN protocol version</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="35"/>
        <source>Operation aborted</source>
        <translation>Operation aborted</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="36"/>
        <source>Connection closed</source>
        <translation>Connection closed</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="37"/>
        <source>The response received is not &apos;OK&apos;</source>
        <translation>The response received is not &apos;OK&apos;</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="38"/>
        <source>Operation timeout</source>
        <translation>Operation timeout</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="39"/>
        <source>An unexpected network error. Try to reconnect.</source>
        <translation>An unexpected network error. Try to reconnect.</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="40"/>
        <source>Incorrect length of the message</source>
        <translation>Incorrect length of the message</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="41"/>
        <source>Invalid order of the old cipher</source>
        <translation>Invalid order of the old cipher</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="42"/>
        <source>Authentication failed</source>
        <translation>Authentication failed</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="43"/>
        <source>The VPN server is not responding</source>
        <translation>The VPN server is not responding</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="44"/>
        <source>Connection refused by server</source>
        <translation>Connection refused by server</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="45"/>
        <source>Unable to establish data tunnel (UDP traffic is probably blocked)</source>
        <translation>Unable to establish data tunnel (UDP traffic is probably blocked)</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="46"/>
        <source>Unable to resolve server name</source>
        <translation>Unable to resolve server name</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="47"/>
        <source>Call to socket() failed</source>
        <translation>Call to socket() failed</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="48"/>
        <source>Unable to connect to VPN server</source>
        <translation>Unable to connect to VPN server</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="49"/>
        <source>The message buffer is too small</source>
        <translation>The message buffer is too small</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="50"/>
        <source>A problem with VPN server&apos;s certificate has occurred</source>
        <translation>A problem with VPN server&apos;s certificate has occurred</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="51"/>
        <source>Out of memory</source>
        <translation>Out of memory</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="52"/>
        <source>Connection from your IP address already exists on the VPN server</source>
        <translation>Connection from your IP address already exists on the VPN server</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="53"/>
        <location filename="../gui_helpers.cpp" line="131"/>
        <source>Unknown error</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="109"/>
        <source>The Vantrel VPN Client Service is not running.</source>
        <translation>The Vantrel VPN Client Service is not running.</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="121"/>
        <source>Internal error in communication with the Vantrel VPN Client Service.</source>
        <translation>Internal error in communication with the Vantrel VPN Client Service.</translation>
    </message>
    <message>
        <location filename="../gui_helpers.cpp" line="123"/>
        <source>Unknown error.</source>
        <translation>Unknown error.</translation>
    </message>
    <message>
        <source>%1: the VPN adapter %2 is missing or cannot be used; an administrator makes it again with &quot;systemctl restart vantrel-adapter@%2&quot;</source>
        <translation>%1: the VPN adapter %2 is missing or cannot be used; an administrator makes it again with &quot;systemctl restart vantrel-adapter@%2&quot;</translation>
    </message>
    <message>
        <source>The certificate of the control server &apos;%1&apos; was refused. To be asked again, choose Exit in the menu of the tray icon and start Vantrel VPN Client again.</source>
        <translation>The certificate of the control server &apos;%1&apos; was refused. To be asked again, choose Exit in the menu of the tray icon and start Vantrel VPN Client again.</translation>
    </message>
    <message>
        <source>it does not exist</source>
        <translation>it does not exist</translation>
    </message>
    <message>
        <source>permission denied</source>
        <translation>permission denied</translation>
    </message>
    <message>
        <source>it is a folder, not a file</source>
        <translation>it is a folder, not a file</translation>
    </message>
    <message>
        <source>it is not a regular file</source>
        <translation>it is not a regular file</translation>
    </message>
    <message>
        <source>it is a symbolic link</source>
        <translation>it is a symbolic link</translation>
    </message>
    <message>
        <source>the file is too large</source>
        <translation>the file is too large</translation>
    </message>
    <message>
        <source>the disk is full</source>
        <translation>the disk is full</translation>
    </message>
    <message>
        <source>the file system is read-only</source>
        <translation>the file system is read-only</translation>
    </message>
    <message>
        <source>another session of yours keeps it locked</source>
        <translation>another session of yours keeps it locked</translation>
    </message>
    <message>
        <source>it is not a program</source>
        <translation>it is not a program</translation>
    </message>
    <message>
        <source>system error %1</source>
        <translation>system error %1</translation>
    </message>
</context>
<context>
    <name>AboutDlg</name>
    <message>
        <source>GUI: %1</source>
        <translation>GUI: %1</translation>
    </message>
    <message>
        <source>Driver: %1</source>
        <translation>Driver: %1</translation>
    </message>
    <message>
        <source>Driver: unavailable</source>
        <translation>Driver: unavailable</translation>
    </message>
    <message>
        <source>Service: %1</source>
        <translation>Service: %1</translation>
    </message>
    <message>
        <source>Service: unavailable</source>
        <translation>Service: unavailable</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>Version: %1</translation>
    </message>
</context>
<context>
    <name>Application</name>
    <message>
        <source>Usage: %1 [option]</source>
        <translation>Usage: %1 [option]</translation>
    </message>
    <message>
        <source>Options:</source>
        <comment>command line</comment>
        <translation>Options:</translation>
    </message>
    <message>
        <source>Show this help.</source>
        <comment>command line &apos;/help&apos;</comment>
        <translation>Show this help.</translation>
    </message>
    <message>
        <source>Show version of Vantrel VPN Client.</source>
        <comment>command line &apos;/version&apos;</comment>
        <translation>Show version of Vantrel VPN Client.</translation>
    </message>
    <message>
        <source>Show only tray icon.</source>
        <comment>command line &apos;/tray&apos;</comment>
        <translation>Show only tray icon.</translation>
    </message>
    <message>
        <source>Show the debug window as well (after an option, or alone).</source>
        <comment>command line &apos;debug&apos;</comment>
        <translation>Show the debug window as well (after an option, or alone).</translation>
    </message>
    <message>
        <source>Print this help or the version on the terminal.</source>
        <comment>command line &apos;--help&apos;, &apos;--version&apos;</comment>
        <translation>Print this help or the version on the terminal.</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>Version: %1</translation>
    </message>
    <message>
        <source>unset</source>
        <comment>an environment variable without a value</comment>
        <translation>unset</translation>
    </message>
    <message>
        <source>no display to show the tray icon on (DISPLAY=%1, WAYLAND_DISPLAY=%2): start it in a graphical session; &quot;tvxgui --help&quot; shows the options</source>
        <translation>no display to show the tray icon on (DISPLAY=%1, WAYLAND_DISPLAY=%2): start it in a graphical session; &quot;tvxgui --help&quot; shows the options</translation>
    </message>
    <message>
        <source>unexpected command line &quot;%1&quot;</source>
        <translation>unexpected command line &quot;%1&quot;</translation>
    </message>
</context>
<context>
    <name>SettingsDlg</name>
    <message>
        <source>Vantrel VPN Client Settings</source>
        <translation>Vantrel VPN Client Settings</translation>
    </message>
    <message>
        <source>Automatic</source>
        <translation>Automatic</translation>
    </message>
</context>
<context>
    <name>TAboutDlg</name>
    <message>
        <source>About Vantrel VPN Client</source>
        <translation>About Vantrel VPN Client</translation>
    </message>
    <message>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN Client</translation>
    </message>
    <message>
        <source>Version 2.0.0</source>
        <translation>Version 2.0.0</translation>
    </message>
    <message>
        <source>Details:</source>
        <translation>Details:</translation>
    </message>
</context>
<context>
    <name>TSettingsDlg</name>
    <message>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Preferred Language:</source>
        <translation>Preferred Language:</translation>
    </message>
    <message>
        <source>Enable balloon messages</source>
        <translation>Enable balloon messages</translation>
    </message>
</context>
<context>
    <name>TTrayWnd</name>
    <message>
        <source>Vantrel VPN Client Debugging</source>
        <translation>Vantrel VPN Client Debugging</translation>
    </message>
</context>
<context>
    <name>TrayWnd</name>
    <message>
        <source>Open</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>About Vantrel VPN Client</source>
        <translation>About Vantrel VPN Client</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>Connected to &apos;%1&apos;</source>
        <translation>Connected to &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Connected to &apos;%1&apos; (persistent)</source>
        <translation>Connected to &apos;%1&apos; (persistent)</translation>
    </message>
    <message>
        <source>VPN connection to &apos;%1&apos; has been established successfully.</source>
        <translation>VPN connection to &apos;%1&apos; has been established successfully.</translation>
    </message>
    <message>
        <source>Persistent VPN connection to &apos;%1&apos; has been established successfully.</source>
        <translation>Persistent VPN connection to &apos;%1&apos; has been established successfully.</translation>
    </message>
    <message>
        <source>VPN connection to &apos;%1&apos; failed due to error:%2%3.</source>
        <translation>VPN connection to &apos;%1&apos; failed due to error:%2%3.</translation>
    </message>
    <message>
        <source>Persistent VPN connection to &apos;%1&apos; failed due to error:%2%3.</source>
        <translation>Persistent VPN connection to &apos;%1&apos; failed due to error:%2%3.</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Disconnecting...</translation>
    </message>
    <message>
        <source>lost connection with VPN Client Service</source>
        <translation>lost connection with VPN Client Service</translation>
    </message>
</context>
<context>
    <name>TCertErrorDlg</name>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="6"/>
        <source>Server Certificate</source>
        <translation>Server Certificate</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="36"/>
        <source>Unable to check whether the VPN server&apos;s security certificate has or has not been revoked.</source>
        <translation>Unable to check whether the VPN server&apos;s security certificate has or has not been revoked.</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="60"/>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="66"/>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <location filename="../forms/cert_error_dlg.ui" line="73"/>
        <source>View Certificate...</source>
        <translation>View Certificate...</translation>
    </message>
</context>
<context>
    <name>TCertificateDlg</name>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="6"/>
        <source>Certificate</source>
        <translation>Certificate</translation>
    </message>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="14"/>
        <source>Object</source>
        <translation>Object</translation>
    </message>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="15"/>
        <source>Value</source>
        <translation>Value</translation>
    </message>
    <message>
        <location filename="../forms/certificate_dlg.ui" line="28"/>
        <source>Close</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>TCheckCertDlg</name>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="6"/>
        <source>Server Certificate</source>
        <translation>Server Certificate</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="28"/>
        <source>Difficulties with VPN server&apos;s identity occurred while establishing a secured connection:</source>
        <translation>Difficulties with VPN server&apos;s identity occurred while establishing a secured connection:</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="65"/>
        <source>The security certificate has been changed since the last check. Examine the certificate carefully and/or contact the server administrator.</source>
        <translation>The security certificate has been changed since the last check. Examine the certificate carefully and/or contact the server administrator.</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="85"/>
        <source>Trust</source>
        <translation>Trust</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="105"/>
        <source>Expire</source>
        <translation>Expire</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="125"/>
        <source>Match</source>
        <translation>Match</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="140"/>
        <source>View the certificate to decide whether or not the VPN server will be trusted. If you continue, the certificate will be saved as trusted and you will not be asked to check its trustworthiness any longer.&lt;nobr&gt;&lt;br&gt;&lt;br&gt;Do you want to continue?&lt;/nobr&gt;</source>
        <translation>View the certificate to decide whether or not the VPN server will be trusted. If you continue, the certificate will be saved as trusted and you will not be asked to check its trustworthiness any longer.&lt;nobr&gt;&lt;br&gt;&lt;br&gt;Do you want to continue?&lt;/nobr&gt;</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="162"/>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="168"/>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <location filename="../forms/check_cert_dlg.ui" line="175"/>
        <source>View Certificate...</source>
        <translation>View Certificate...</translation>
    </message>
</context>
<context>
    <name>TConnectDlg</name>
    <message>
        <location filename="../forms/connect_dlg.ui" line="9"/>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN Client</translation>
    </message>
    <message>
        <location filename="../forms/connect_dlg.ui" line="54"/>
        <source>Disconnected</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <location filename="../forms/connect_dlg.ui" line="120"/>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <location filename="../forms/connect_dlg.ui" line="126"/>
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
</context>
<context>
    <name>TCredentialsWnd</name>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="14"/>
        <source>Server:</source>
        <translation>Server:</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="30"/>
        <source>Username:</source>
        <translation>Username:</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="40"/>
        <source>Password:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="52"/>
        <source>Save password</source>
        <translation>Save password</translation>
    </message>
    <message>
        <location filename="../forms/credentials_wnd.ui" line="57"/>
        <source>Persistent connection</source>
        <translation>Persistent connection</translation>
    </message>
</context>
<context>
    <name>VDummyLineEdit</name>
    <message>
        <location filename="../vwidgets.cpp" line="24"/>
        <source>[To change this setting, click here]</source>
        <translation>[To change this setting, click here]</translation>
    </message>
</context>
<context>
    <name>VPwdLineEdit</name>
    <message>
        <location filename="../vwidgets.cpp" line="145"/>
        <source>[To change the saved password, click here]</source>
        <translation>[To change the saved password, click here]</translation>
    </message>
    <message>
        <location filename="../vwidgets.cpp" line="182"/>
        <source>You have reached the maximum password length.</source>
        <translation>You have reached the maximum password length.</translation>
    </message>
</context>
<context>
    <name>_TS_VERSION_APP</name>
    <message>
        <location filename="../ut/ut_regional.cpp" line="29"/>
        <source>9.3.2.0</source>
        <translation>ok</translation>
    </message>
</context>
<context>
    <name>_TS_VERSION_LIBPLUGIN</name>
    <message>
        <location filename="../ut/ut_regional.cpp" line="28"/>
        <source>8.6.12.0</source>
        <translation>ok</translation>
    </message>
</context>
<context>
    <name>HostConfirmation</name>
    <message>
        <location filename="../host_confirmation.cpp"/>
        <source>Port %1</source>
        <translation>Port %1</translation>
    </message>
    <message>
        <location filename="../host_confirmation.cpp"/>
        <source>This server is not known yet:

%1
%2

Fingerprint of its certificate:
%3

Do you trust this server?</source>
        <translation>This server is not known yet:

%1
%2

Fingerprint of its certificate:
%3

Do you trust this server?</translation>
    </message>
    <message>
        <location filename="../host_confirmation.cpp"/>
        <source>The certificate of this server has changed since it was trusted; another computer may pose as the server:

%1
%2

Fingerprint of the new certificate:
%3

Do you trust the new certificate?</source>
        <translation>The certificate of this server has changed since it was trusted; another computer may pose as the server:

%1
%2

Fingerprint of the new certificate:
%3

Do you trust the new certificate?</translation>
    </message>
</context>
</TS>
