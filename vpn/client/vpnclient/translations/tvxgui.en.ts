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
