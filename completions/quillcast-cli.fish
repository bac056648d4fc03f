# fish completion for quillcast-cli: its commands, options and formats. Pad
# links and hashes are typed, never taken from files.
complete -c quillcast-cli -f
complete -c quillcast-cli -n __fish_use_subcommand -a add -d 'publish a pad and print its hash'
complete -c quillcast-cli -n __fish_use_subcommand -a get -d 'retrieve a hash, content path or gateway link into gettedPads/'
complete -c quillcast-cli -l api -x -a /ip4/127.0.0.1/tcp/5001 -d 'the IPFS node API address'
complete -c quillcast-cli -l api-auth -x -d 'credentials: basic:USER:PASSWORD or bearer:TOKEN'
complete -c quillcast-cli -l gateway -x -a http://127.0.0.1:8080 -d 'retrieve through this trustless gateway, checking every block'
complete -c quillcast-cli -s h -l help -d 'print the usage and exit'
complete -c quillcast-cli -s V -l version -d 'print the version and exit'
complete -c quillcast-cli -n '__fish_seen_subcommand_from add' -l format -x -a 'md txt html pdf odt' -d 'the export format'
