// The names of the AWS settings the service honours, in one table: main reads
// a few of them itself, the shared config loader and the credential chain the
// rest, each through text::envTrimmed.
#pragma once

namespace bucketdesk::storage::awsenv {

// Region, profile and the shared files.
inline constexpr char kRegion[] = "AWS_REGION";
inline constexpr char kProfile[] = "AWS_PROFILE";
inline constexpr char kConfigFile[] = "AWS_CONFIG_FILE";
inline constexpr char kSharedCredentialsFile[] = "AWS_SHARED_CREDENTIALS_FILE";
// Not an AWS name, but where the shared files and the SSO token cache live.
inline constexpr char kHome[] = "HOME";

// Static keys.
inline constexpr char kAccessKeyId[] = "AWS_ACCESS_KEY_ID";
inline constexpr char kSecretAccessKey[] = "AWS_SECRET_ACCESS_KEY";
inline constexpr char kSessionToken[] = "AWS_SESSION_TOKEN";

// Endpoints.
inline constexpr char kEndpointURL[] = "AWS_ENDPOINT_URL";
inline constexpr char kEndpointURLS3[] = "AWS_ENDPOINT_URL_S3";
inline constexpr char kEndpointURLSTS[] = "AWS_ENDPOINT_URL_STS";
inline constexpr char kEndpointURLSSO[] = "AWS_ENDPOINT_URL_SSO";
inline constexpr char kIgnoreConfiguredEndpointURLs[] = "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS";
inline constexpr char kUsePathStyle[] = "AWS_USE_PATH_STYLE";

// The client's behaviour.
inline constexpr char kRetryMode[] = "AWS_RETRY_MODE";
inline constexpr char kMaxAttempts[] = "AWS_MAX_ATTEMPTS";
inline constexpr char kCABundle[] = "AWS_CA_BUNDLE";
inline constexpr char kRequestChecksumCalculation[] = "AWS_REQUEST_CHECKSUM_CALCULATION";
inline constexpr char kResponseChecksumValidation[] = "AWS_RESPONSE_CHECKSUM_VALIDATION";

// Web identity.
inline constexpr char kWebIdentityTokenFile[] = "AWS_WEB_IDENTITY_TOKEN_FILE";
inline constexpr char kRoleARN[] = "AWS_ROLE_ARN";
inline constexpr char kRoleSessionName[] = "AWS_ROLE_SESSION_NAME";

// Container credentials.
inline constexpr char kContainerRelativeURI[] = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
inline constexpr char kContainerFullURI[] = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
inline constexpr char kContainerAuthorizationToken[] = "AWS_CONTAINER_AUTHORIZATION_TOKEN";
inline constexpr char kContainerAuthorizationTokenFile[] = "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE";

// The instance metadata service.
inline constexpr char kMetadataDisabled[] = "AWS_EC2_METADATA_DISABLED";
inline constexpr char kMetadataEndpointMode[] = "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE";
inline constexpr char kMetadataEndpoint[] = "AWS_EC2_METADATA_SERVICE_ENDPOINT";

// Every name above: what docs/configuration.md must describe.
inline constexpr const char* kAll[] = {
    kRegion, kProfile, kConfigFile, kSharedCredentialsFile, kHome, kAccessKeyId, kSecretAccessKey, kSessionToken,
    kEndpointURL, kEndpointURLS3, kEndpointURLSTS, kEndpointURLSSO, kIgnoreConfiguredEndpointURLs, kUsePathStyle,
    kRetryMode, kMaxAttempts, kCABundle, kRequestChecksumCalculation, kResponseChecksumValidation,
    kWebIdentityTokenFile, kRoleARN, kRoleSessionName, kContainerRelativeURI, kContainerFullURI,
    kContainerAuthorizationToken, kContainerAuthorizationTokenFile, kMetadataDisabled, kMetadataEndpointMode,
    kMetadataEndpoint};

}  // namespace bucketdesk::storage::awsenv
