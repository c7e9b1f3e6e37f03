export type UploadSource = Uint8Array | string | AsyncIterable<Uint8Array | string>;
export interface UploadFileOptions {
    resume?: string;
    onUpload?: (id: string) => void;
    size?: number;
    sha256?: string;
    ifMatch?: string;
    parents?: boolean;
    partSize?: number;
    retries?: number;
}
export interface UploadCalls {
    position(id: string): Promise<{
        offset: number;
    }>;
    part(id: string, offset: number, data: Uint8Array): Promise<{
        offset: number;
    }>;
}
export declare function sendParts(calls: UploadCalls, id: string, offset: number, source: UploadSource, options: UploadFileOptions): Promise<number>;
