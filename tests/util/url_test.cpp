// URL parser tests land with the parser.
