<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="en">
<context>
    <name>Config</name>
    <message>
        <source>Cannot read user configuration.</source>
        <translation>Cannot read user configuration.</translation>
    </message>
    <message>
        <source>Cannot read persistent configuration.</source>
        <translation>Cannot read persistent configuration.</translation>
    </message>
    <message>
        <source>Cannot read certification's store.</source>
        <translation>Cannot read certification's store.</translation>
    </message>
    <message>
        <source>Cannot save user configuration.</source>
        <translation>Cannot save user configuration.</translation>
    </message>
    <message>
        <source>Cannot save persistent configuration.</source>
        <translation>Cannot save persistent configuration.</translation>
    </message>
    <message>
        <source>Cannot save certification's store.</source>
        <translation>Cannot save certification's store.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Vantrel VPN Client</source>
        <translation>Vantrel VPN Client</translation>
    </message>
    <message>
        <source>Connection established successfully</source>
        <translation>Connection established successfully</translation>
    </message>
    <message>
        <source>Unable to register VPN connection</source>
        <translation>Unable to register VPN connection</translation>
    </message>
    <message>
        <source>Unable to add route</source>
        <translation>Unable to add route</translation>
    </message>
    <message>
        <source>Call to VVpnSecretStartSending() failed</source>
        <translation>Call to VVpnSecretStartSending() failed</translation>
    </message>
    <message>
        <source>Call to VVpnSecretStopSending() failed</source>
        <translation>Call to VVpnSecretStopSending() failed</translation>
    </message>
    <message>
        <source>Protocol version of the VPN client is too low</source>
        <translation>Protocol version of the VPN client is too low</translation>
    </message>
    <message>
        <source>Protocol version of the VPN server is too low</source>
        <translation>Protocol version of the VPN server is too low</translation>
    </message>
    <message>
        <source>Unable to negotiate VPN protocol version</source>
        <translation>Unable to negotiate VPN protocol version</translation>
    </message>
    <message>
        <source>Operation aborted</source>
        <translation>Operation aborted</translation>
    </message>
    <message>
        <source>Connection closed</source>
        <translation>Connection closed</translation>
    </message>
    <message>
        <source>The response received is not 'OK'</source>
        <translation>The response received is not 'OK'</translation>
    </message>
    <message>
        <source>Operation timeout</source>
        <translation>Operation timeout</translation>
    </message>
    <message>
        <source>An unexpected network error. Try to reconnect.</source>
        <translation>An unexpected network error. Try to reconnect.</translation>
    </message>
    <message>
        <source>Incorrect length of the message</source>
        <translation>Incorrect length of the message</translation>
    </message>
    <message>
        <source>Invalid order of the old cipher</source>
        <translation>Invalid order of the old cipher</translation>
    </message>
    <message>
        <source>Authentication failed</source>
        <translation>Authentication failed</translation>
    </message>
    <message>
        <source>The VPN server is not responding</source>
        <translation>The VPN server is not responding</translation>
    </message>
    <message>
        <source>Connection refused by server</source>
        <translation>Connection refused by server</translation>
    </message>
    <message>
        <source>Unable to establish data tunnel (UDP traffic is probably blocked)</source>
        <translation>Unable to establish data tunnel (UDP traffic is probably blocked)</translation>
    </message>
    <message>
        <source>Unable to resolve server name</source>
        <translation>Unable to resolve server name</translation>
    </message>
    <message>
        <source>Call to socket() failed</source>
        <translation>Call to socket() failed</translation>
    </message>
    <message>
        <source>Unable to connect to VPN server</source>
        <translation>Unable to connect to VPN server</translation>
    </message>
    <message>
        <source>The message buffer is too small</source>
        <translation>The message buffer is too small</translation>
    </message>
    <message>
        <source>A problem with VPN server's certificate has occured</source>
        <translation>A problem with VPN server's certificate has occured</translation>
    </message>
    <message>
        <source>Out of memory</source>
        <translation>Out of memory</translation>
    </message>
    <message>
        <source>Connection from your IP address already exists on the VPN server</source>
        <translation>Connection from your IP address already exists on the VPN server</translation>
    </message>
    <message>
        <source>Unknown error</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>The Vantrel VPN Client Service is not running.</source>
        <translation>The Vantrel VPN Client Service is not running.</translation>
    </message>
    <message>
        <source>Internal error in communication with the Vantrel VPN Client Service.</source>
        <translation>Internal error in communication with the Vantrel VPN Client Service.</translation>
    </message>
    <message>
        <source>Unknown error.</source>
        <translation>Unknown error.</translation>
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
        <source>Version: %1</source>
        <translation>Version: %1</translation>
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
</context>
<context>
    <name>_TS_VERSION_LIBPLUGIN</name>
    <message>
        <source>8.6.12.0</source>
        <translation>ok</translation>
    </message>
</context>
<context>
    <name>_TS_VERSION_APP</name>
    <message>
        <source>9.3.2.0</source>
        <translation>ok</translation>
    </message>
</context>
</TS>
