export declare function unixSocketFetch(socketPath: string): typeof fetch;
