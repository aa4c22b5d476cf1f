<#
.SYNOPSIS
    Detaches the Marvolane vault disk image.

.DESCRIPTION
    Marvolane starts this script with administrator approval from its Container Prep dialog and,
    when auto-unmount is on, after a relock, a panic lock or when it closes. Detaching an image
    that is not attached changes nothing.

    Exit status: 0 when the image is detached (or was not attached), 1 on any failure (the reason
    is written to standard error), 2 when the arguments are refused.

.PARAMETER VhdPath
    Full path of the image; it must end with .vhd or .vhdx.

.PARAMETER SizeGb
    Accepted for the same command line as the other container scripts; not used here.
#>
[CmdletBinding()]
param(
    [string]$VhdPath = '',
    [string]$SizeGb = ''
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'marvolane-vhd-common.ps1')

try {
    $image = Get-VaultImageArgument $VhdPath
    if (-not (Test-Path -LiteralPath $image -PathType Leaf)) {
        Write-Output ('No image exists at {0}; nothing to detach.' -f $image)
        exit 0
    }
    if ((Get-DiskImage -ImagePath $image).Attached) {
        Dismount-DiskImage -ImagePath $image | Out-Null
    }
    if ((Get-DiskImage -ImagePath $image).Attached) { throw "The image $image is still attached (a file on it may be open)." }
    Write-Output ('Detached {0}' -f $image)
    exit 0
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
